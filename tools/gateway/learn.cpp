// Scans that learn (see learn.h): which ranges join and leave the plan.
#include "learn.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <numeric>

namespace gw {

namespace {

struct Asked {
  int reads = 0;
  SteadyTime first{}, last{};
  int fresh_ms = 0;  // the least any of them takes
};

bool Overlaps(const WordRange& a, const WordRange& b) {
  return a.unit == b.unit && a.area == b.area && a.first < b.first + b.count && b.first < a.first + a.count;
}

double Load(const LearnedScan& scan) { return scan.period_ms > 0 ? scan.cost_s * 1000.0 / scan.period_ms : 0; }

}  // namespace

bool Covered(const WordRange& range, std::span<const WordRange> cover) {
  for (int word = range.first; word < range.first + range.count;) {
    int reach = word;
    for (const WordRange& c : cover)
      if (c.unit == range.unit && c.area == range.area && c.first <= word && word < c.first + c.count)
        reach = std::max(reach, c.first + c.count);
    if (reach == word) return false;
    word = reach;
  }
  return true;
}

std::vector<LearnedScan> Learn(std::span<const ClientRead> reads, std::span<const LearnedScan> current,
                               std::span<const WordRange> scanned, const LearnLimits& limits, SteadyTime now) {
  std::map<WordRange, Asked> asked;
  for (const ClientRead& read : reads) {
    if (read.at > now || now - read.at > kLearnWindow || read.words.count <= 0) continue;
    Asked& a = asked[read.words];
    if (a.reads == 0 || read.at < a.first) a.first = read.at;
    if (a.reads == 0 || read.at > a.last) a.last = read.at;
    a.fresh_ms = a.reads == 0 ? read.fresh_ms : std::min(a.fresh_ms, read.fresh_ms);
    ++a.reads;
  }
  // The learned ranges that clients still read stay as they are.
  std::vector<LearnedScan> out;
  std::copy_if(current.begin(), current.end(), std::back_inserter(out), [&](const LearnedScan& scan) {
    return std::any_of(asked.begin(), asked.end(), [&](const auto& each) { return Overlaps(each.first, scan.words); });
  });
  double budget =
      std::accumulate(out.begin(), out.end(), std::min(limits.share, kMaxLearnShare) - limits.configured_load,
                      [](double left, const LearnedScan& scan) { return left - Load(scan); });
  std::vector<WordRange> cover(scanned.begin(), scanned.end());
  std::transform(out.begin(), out.end(), std::back_inserter(cover), [](const LearnedScan& scan) { return scan.words; });

  std::vector<std::pair<WordRange, Asked>> candidates;
  for (const auto& [range, a] : asked)
    if (a.reads >= kLearnRepeats && range.count <= kMaxReadWords) candidates.emplace_back(range, a);
  // The most asked first; among equals, by address (a stable order).
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto& a, const auto& b) { return a.second.reads > b.second.reads; });
  for (const auto& [range, a] : candidates) {
    if (out.size() >= kMaxLearnedScans || budget <= 0) break;
    if (Covered(range, cover)) continue;
    const double cost_ms = ReadCost(limits.timing, range.count) * 1000.0;
    const double interval_ms = std::chrono::duration<double, std::milli>(a.last - a.first).count() / (a.reads - 1);
    // As often as the clients ask, and no more often than the budget allows;
    // whole tens of milliseconds, as a configured period.
    const double period_ms = std::ceil(std::max({interval_ms, cost_ms / budget, 10.0}) / 10.0) * 10.0;
    // The cache must still answer when a read of the range is under way.
    if (period_ms + cost_ms > a.fresh_ms) continue;
    const LearnedScan scan{range, int(period_ms), cost_ms / 1000.0};
    budget -= Load(scan);
    cover.push_back(range);
    out.push_back(scan);
  }
  return out;
}

double ScanShareOf(std::span<const ScanBlock> plan) {
  return std::accumulate(plan.begin(), plan.end(), 0.0, [](double share, const ScanBlock& block) {
    return block.period_ms > 0 ? share + block.cost_s * 1000.0 / block.period_ms : share;
  });
}

std::vector<WordRange> ScannedWords(std::span<const ScanBlock> plan) {
  std::vector<WordRange> words;
  for (const ScanBlock& block : plan)
    if (block.kind == ReadKind::Words) words.push_back({block.unit, block.area, block.first, block.count});
  return words;
}

std::vector<WordRange> WordsLeft(std::span<const ScanBlock> before, std::span<const ScanBlock> after) {
  const std::vector<WordRange> kept = ScannedWords(after);
  std::vector<WordRange> left;
  for (const WordRange& range : ScannedWords(before)) {
    // Cut the range at the words a block of `after` still reads.
    for (int word = range.first; word < range.first + range.count;) {
      const WordRange one{range.unit, range.area, word, 1};
      if (Covered(one, kept)) {
        ++word;
        continue;
      }
      int end = word + 1;
      while (end < range.first + range.count && !Covered({range.unit, range.area, end, 1}, kept)) ++end;
      left.push_back({range.unit, range.area, word, end - word});
      word = end;
    }
  }
  // Ranges of `before` may overlap each other (different periods): each
  // word once.
  std::sort(left.begin(), left.end());
  std::vector<WordRange> merged;
  for (const WordRange& range : left) {
    if (!merged.empty() && merged.back().unit == range.unit && merged.back().area == range.area &&
        range.first <= merged.back().first + merged.back().count) {
      merged.back().count = std::max(merged.back().count, range.first + range.count - merged.back().first);
      continue;
    }
    merged.push_back(range);
  }
  return merged;
}

}  // namespace gw
