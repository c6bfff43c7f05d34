// The write rules and the cutting of a write into driver transactions, as
// pure functions: whether a unit takes a write at all (read-only unit or
// area, the mode gate, a tag's writable flag), and which transactions carry
// a run of words or bits. line_write.cpp carries them out on the line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "area.h"
#include "config.h"

namespace gw {

// What is written, as the rules see it: the area (none for a tag outside
// the word areas), whether it is the unit's status (mode) word, and for a
// tag, its address text and writable flag.
struct WriteTarget {
  std::optional<Area> area;
  bool mode_gate = false;
  bool tag = false;
  bool tag_writable = false;
  std::string tag_text;
};

// Why the unit refuses the write (checked in this order: read-only unit,
// read-only area, mode gate, tag not writable), or nothing when it is
// allowed.
std::optional<std::string> WriteRefusal(const UnitConfig& unit, const WriteTarget& target);

// One driver transaction of a write: `words` from `word` on, or (bit >= 0)
// one bit of `word` set to words[0] (0 or 1).
struct WritePiece {
  int word = 0;
  int bit = -1;
  std::vector<uint16_t> words;
  bool operator==(const WritePiece&) const = default;
};

// Words in blocks of at most max_words: the driver cuts a block into
// frames itself, and each of its writes ends with an abort pause, so a
// block costs far less than its words one by one.
std::vector<WritePiece> CutWords(int first, const std::vector<uint16_t>& words, int max_words);
// Bits from (word, bit) on, continuing into the next words: the words the
// bits cover whole (bit 0 first) as one block of up to max_words words
// instead of 16 read-modify-writes each, the others bit by bit.
std::vector<WritePiece> CutBits(int word, int bit, const std::vector<bool>& bits, int max_words);

// What a write transaction costs on a line: a fixed part (frames, the
// PLC's turnaround, the driver's pause after a write) measured on the line,
// and the wire time of each word's four characters.
struct WriteCosts {
  double transaction_ms = 0;
  double word_ms = 0;
};
// How long the line is busy with these transactions: a word block its
// fixed part and its words, a single bit two transactions (the driver reads
// the word, then writes it), and the two reads of the unit's mode that
// watch for the driver's RUN to MONITOR switch.
double WriteTimeMs(const std::vector<WritePiece>& pieces, const WriteCosts& costs);
// The fixed part seen in one write transaction of `words` words that took
// elapsed_ms (a bit write counts as two transactions), folded into the
// line's estimate: a quarter weight for each new sample, never below
// floor_ms (the line's wire time for a one-word write).
double FoldWriteCost(double estimate_ms, double elapsed_ms, int words, bool bit, const WriteCosts& costs,
                     double floor_ms);

}  // namespace gw
