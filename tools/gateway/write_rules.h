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

// Words in blocks of at most max_words.
std::vector<WritePiece> CutWords(int first, const std::vector<uint16_t>& words, int max_words);
// Bits from (word, bit) on, continuing into the next words: a whole word
// where the bits cover one (bit 0 first, so one write instead of 16
// read-modify-writes), the others bit by bit.
std::vector<WritePiece> CutBits(int word, int bit, const std::vector<bool>& bits);

}  // namespace gw
