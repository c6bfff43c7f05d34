// Scans that learn: the word ranges that Modbus clients read again and
// again outside the configured scans join the line's scan plan, so that
// their answers come from the cache instead of queueing for the line; they
// leave once clients stop asking. Pure: the line records what clients read
// and carries out what Learn decides (plain-word entries fed to PlanScan).
//
// The rules:
// - A range (unit, area, first word, count) read at least kLearnRepeats
//   times within kLearnWindow, and not wholly inside the configured scans
//   or a learned range, is a candidate; the most asked go first.
// - Its period is the clients' interval (the window's asks of it, all
//   clients together), stretched where the line's budget needs it: the
//   whole scan plan, configured and learned, stays within `share` of the
//   line's time (at most kMaxLearnShare, the scans' share of a busy line,
//   so that every scan keeps to twice its period).
// - It joins only when that period keeps the cache fresh for the clients:
//   period + one read of the range within the age they take from the cache
//   (cache_age_ms). Clients that ask more rarely than that are better served
//   by reads on demand, and a line without room leaves them on demand too.
// - A learned range keeps its period and stays while any read within
//   kLearnWindow falls on it; then it leaves.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <span>
#include <vector>

#include "area.h"
#include "plan.h"
#include "schedule.h"

namespace gw {

struct WordRange {
  int unit = 0;
  Area area = Area::DM;
  int first = 0;
  int count = 0;
  auto operator<=>(const WordRange&) const = default;
};

// A client's read of words, whether the cache or the line answered it, and
// the oldest cached answer it takes (the Modbus server's cache_age_ms).
struct ClientRead {
  WordRange words;
  SteadyTime at{};
  int fresh_ms = 0;
};

struct LearnedScan {
  WordRange words;
  int period_ms = 0;
  double cost_s = 0;  // one read of the range (ReadCost)
  bool operator==(const LearnedScan&) const = default;
};

inline constexpr std::chrono::milliseconds kLearnWindow{10000};
inline constexpr int kLearnRepeats = 3;
inline constexpr size_t kMaxLearnedScans = 32;
inline constexpr double kMaxLearnShare = kScanShare;
inline constexpr double kDefaultLearnShare = kMaxLearnShare;

struct LearnLimits {
  LineTiming timing;
  double share = kDefaultLearnShare;  // of the line's time, for the whole scan plan
  double configured_load = 0;         // the configured plan's (ScanShareOf)
};

// The learned ranges from now on: the `current` ones still asked for, in
// their order, then the new ones.
std::vector<LearnedScan> Learn(std::span<const ClientRead> reads, std::span<const LearnedScan> current,
                               std::span<const WordRange> scanned, const LearnLimits& limits, SteadyTime now);

// Whether every word of `range` lies in one of `cover` (same unit and area).
bool Covered(const WordRange& range, std::span<const WordRange> cover);

// The share of the line's time a plan takes: each read's wire time per its
// period.
double ScanShareOf(std::span<const ScanBlock> plan);
// The words a plan's word blocks read.
std::vector<WordRange> ScannedWords(std::span<const ScanBlock> plan);
// The words a word block of `before` read and no word block of `after`
// reads: the cache must stop answering them as scanned.
std::vector<WordRange> WordsLeft(std::span<const ScanBlock> before, std::span<const ScanBlock> after);

}  // namespace gw
