// Scan planning across periods, value kinds, areas and units (pure, no
// line): the planner's load (wire time per second of its scans) against an
// exact optimum computed here on its own terms (every grouping of the tags
// for small workloads, a dynamic programme over word positions for large
// ones), and against planning one period and one value kind at a time (the
// planner before reads were shared across periods and kinds).
//
// The rule both sides keep: every word read once, by a read that runs at
// the shortest period among the tags it serves; a tag lies wholly in one
// read; a read fits one transfer.
//
//   plan_bench
#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "plan.h"

namespace {

using gw::LineTiming;
using gw::ScanTag;

// A tag as a workload gives it, and where it lies.
enum class Kind { Word, Bit, Float, Long, LongBcd, Text, Flag, SetValue };
struct Entry {
  Kind kind;
  int unit;
  char area;  // 'D', 'H', 'R', 'L' (words) or '#' (flags, set values)
  int word;   // first word (flag number for flags)
  int count;  // elements
  int period_ms;
};

// Words (or flags) of an entry, and whether a block read can carry it.
int SpanOf(const Entry& s) {
  switch (s.kind) {
    case Kind::Float:
    case Kind::Long:
    case Kind::LongBcd: return 2 * s.count;
    case Kind::Text: return 4 * s.count;  // eight characters each
    case Kind::Bit: return 1;
    default: return s.count;
  }
}
bool InBlocks(const Entry& s) { return s.kind != Kind::SetValue; }

ScanTag TagOf(const Entry& s) {
  ScanTag tag;
  tag.unit = s.unit;
  tag.period_ms = s.period_ms;
  tag.count = s.count;
  tag.address.plc_id = uint32_t(s.unit);
  tag.address.area = uint32_t(uint8_t(s.area));
  tag.address.offset = s.word;
  tag.address.bit = -1;
  tag.address.width = 16;
  tag.gate_type = KIV_GATE_16BIT_0;
  switch (s.kind) {
    case Kind::Word: break;
    case Kind::Bit:
      tag.address.bit = 5;
      tag.gate_type = KIV_GATE_DIGITAL;
      break;
    case Kind::Float:
    case Kind::Long:
    case Kind::LongBcd:
      tag.address.area |= uint32_t(s.kind == Kind::Float ? 'F' : s.kind == Kind::Long ? 'L' : 'B') << 8;
      tag.address.offset = s.word / 2;
      tag.address.width = 32;
      tag.gate_type = s.kind == Kind::Float ? KIV_GATE_FLOAT : KIV_GATE_32BIT_4;
      break;
    case Kind::Text:
      tag.address.area |= uint32_t('S') << 8 | 8u << 16;
      tag.address.offset = s.word / 4;
      tag.gate_type = KIV_GATE_STRING;
      break;
    case Kind::Flag:
      tag.address.area = '#' | '0' << 8;
      tag.address.width = 8;
      tag.gate_type = KIV_GATE_DIGITAL;
      break;
    case Kind::SetValue: tag.address.area = '#' | '1' << 8; break;
  }
  return tag;
}

int CharsPer(const Entry& s) { return s.kind == Kind::Flag ? 1 : 4; }
double Load(const LineTiming& t, int chars, int period_ms) { return gw::ReadCostChars(t, chars) * 1000.0 / period_ms; }
// A tag read alone: its words, or the four characters of a set value.
double AloneLoad(const LineTiming& t, const Entry& s) {
  return Load(t, s.kind == Kind::SetValue ? 4 : SpanOf(s) * CharsPer(s), s.period_ms);
}

// Exhaustive: every partition of the block tags into reads. With
// `overlaps`, reads may share words (a word read by a fast and a slow
// read): the bound the every-word-once rule gives up.
double OptimumByExhaustion(const LineTiming& t, const std::vector<Entry>& entries, bool overlaps = false) {
  std::vector<Entry> tags;
  double fixed = 0;
  for (const Entry& s : entries) (InBlocks(s) ? (void)tags.push_back(s) : (void)(fixed += AloneLoad(t, s)));
  const size_t n = tags.size();
  if (n == 0) return fixed;
  std::vector<size_t> label(n, 0), top(n, 0);  // top[i]: the largest label before i
  double best = 1e300;
  for (;;) {
    const size_t groups = 1 + *std::max_element(label.begin(), label.end());
    std::vector<std::tuple<int, char, int, int, int, bool>> reads(groups, {-1, 0, 1 << 30, -1, 1 << 30, false});
    for (size_t i = 0; i < n; ++i) {
      auto& [unit, area, begin, end, period, mixed] = reads[label[i]];
      if (unit >= 0 && (unit != tags[i].unit || area != tags[i].area)) mixed = true;
      unit = tags[i].unit;
      area = tags[i].area;
      begin = std::min(begin, tags[i].word);
      end = std::max(end, tags[i].word + SpanOf(tags[i]));
      period = std::min(period, tags[i].period_ms);
    }
    double load = fixed;
    bool valid = true;
    for (size_t a = 0; a < groups && valid; ++a) {
      const auto& [unit, area, begin, end, period, mixed] = reads[a];
      const int chars = (end - begin) * (area == '#' ? 1 : 4);
      valid = !mixed && chars <= gw::kMaxReadChars;
      for (size_t b = 0; b < a && valid; ++b) {
        const auto& [u2, a2, b2, e2, p2, m2] = reads[b];
        valid = overlaps || u2 != unit || a2 != area || e2 <= begin || end <= b2;
      }
      load += Load(t, chars, period);
    }
    if (valid) best = std::min(best, load);
    size_t i = n;
    while (--i > 0) {
      const size_t before = *std::max_element(label.begin(), label.begin() + long(i));
      if (label[i] <= before) {
        ++label[i];
        std::fill(label.begin() + long(i) + 1, label.end(), 0);
        break;
      }
    }
    if (i == 0) break;
  }
  return best;
}

// Dynamic programme over the word positions of each unit and area: f[x]
// is the least load of the tags that end at or before word x, no read
// crossing x. Word x-1 is either read by no read (no tag covers it) or is
// the last word of a read [a, x), a and x cutting no tag.
double OptimumByPositions(const LineTiming& t, const std::vector<Entry>& entries) {
  std::map<std::pair<int, char>, std::vector<Entry>> groups;
  double total = 0;
  for (const Entry& s : entries) {
    if (InBlocks(s)) groups[{s.unit, s.area}].push_back(s);
    else total += AloneLoad(t, s);
  }
  for (const auto& [key, tags] : groups) {
    const int per = key.second == '#' ? 1 : 4;
    int words = 0;
    for (const Entry& s : tags) words = std::max(words, s.word + SpanOf(s));
    // covered[w]: some tag holds word w; cut_ok[x]: no tag holds both x-1 and x.
    std::vector<char> covered(size_t(words) + 1, 0), cut_ok(size_t(words) + 1, 1);
    // starting[a]: the tags whose first word is a.
    std::vector<std::vector<const Entry*>> starting(size_t(words) + 1);
    for (const Entry& s : tags) {
      const int end = s.word + SpanOf(s);
      for (int w = s.word; w < end; ++w) covered[size_t(w)] = 1;
      for (int x = s.word + 1; x < end; ++x) cut_ok[size_t(x)] = 0;
      starting[size_t(s.word)].push_back(&s);
    }
    std::vector<double> f(size_t(words) + 1, 1e300);
    f[0] = 0;
    for (int x = 1; x <= words; ++x) {
      if (!covered[size_t(x - 1)]) f[size_t(x)] = f[size_t(x - 1)];
      if (!cut_ok[size_t(x)]) continue;
      // Reads [a, x): the shortest period of the tags wholly inside.
      int period = 1 << 30;
      for (int a = x - 1; a >= 0 && (x - a) * per <= gw::kMaxReadChars; --a) {
        for (const Entry* s : starting[size_t(a)])
          if (s->word + SpanOf(*s) <= x) period = std::min(period, s->period_ms);
        // A read with no tag in it reads for nothing.
        if (!cut_ok[size_t(a)] || period == (1 << 30)) continue;
        f[size_t(x)] = std::min(f[size_t(x)], f[size_t(a)] + Load(t, (x - a) * per, period));
      }
    }
    total += f[size_t(words)];
  }
  return total;
}

// One period and one value kind at a time: plain words of a unit, area and
// period joined by the planner itself; every other tag alone.
double PlanPerPeriodAndKind(const LineTiming& t, const std::vector<Entry>& entries) {
  std::map<int, std::vector<ScanTag>> plain;
  double total = 0;
  for (const Entry& s : entries) {
    if (s.kind == Kind::Word || s.kind == Kind::Bit) plain[s.period_ms].push_back(TagOf(s));
    else total += AloneLoad(t, s);
  }
  for (const auto& [period, tags] : plain) total += gw::PlanLoad(gw::PlanScan(t, tags));
  return total;
}

struct Workload {
  std::string name;
  std::vector<Entry> entries;
};

std::vector<Workload> Workloads() {
  std::vector<Workload> all;
  all.push_back({"4 words at 1000/2000/1000/2000 ms",
                 {{Kind::Word, 0, 'D', 100, 1, 1000},
                  {Kind::Word, 0, 'D', 101, 1, 2000},
                  {Kind::Word, 0, 'D', 102, 1, 1000},
                  {Kind::Word, 0, 'D', 103, 1, 2000}}});
  std::mt19937 random(31);
  const int periods[] = {100, 500, 1000, 5000};
  const Kind kinds[] = {Kind::Word, Kind::Bit, Kind::Float, Kind::Long, Kind::LongBcd, Kind::Text, Kind::Flag};
  const auto place = [&](Kind kind, int unit, char area, int range, int period) {
    int word = int(random() % unsigned(range));
    if (kind == Kind::Float || kind == Kind::Long || kind == Kind::LongBcd) word -= word % 2;
    if (kind == Kind::Text) word -= word % 4;
    return Entry{kind,  unit, kind == Kind::Flag ? '#' : area, word, kind == Kind::Bit ? 1 : 1 + int(random() % 2),
                 period};
  };
  for (int round = 0; round < 3; ++round) {
    Workload w{"small mixed " + std::to_string(round + 1) + " (9 tags, kinds, 2 units)", {}};
    for (int i = 0; i < 9; ++i)
      w.entries.push_back(place(kinds[random() % std::size(kinds)], int(random() % 2), 'D', 80,
                                periods[random() % std::size(periods)]));
    all.push_back(w);
  }
  {
    Workload w{"100/500/1000/5000 ms over DM 0..999", {}};
    for (int i = 0; i < 250; ++i) w.entries.push_back(place(Kind::Word, 0, 'D', 1000, periods[(i * 7 / 250) % 4]));
    std::sort(w.entries.begin(), w.entries.end(), [](const Entry& a, const Entry& b) { return a.word < b.word; });
    for (size_t i = 0; i < w.entries.size(); ++i) w.entries[i].period_ms = periods[(i * 4) / w.entries.size()];
    all.push_back(w);
  }
  {
    Workload w{"interleaved 100/1000 ms words", {}};
    for (int i = 0; i < 200; ++i) w.entries.push_back({Kind::Word, 0, 'D', 2 * i, 1, i % 2 ? 1000 : 100});
    all.push_back(w);
  }
  {
    Workload w{"random periods, 300 words", {}};
    for (int i = 0; i < 300; ++i)
      w.entries.push_back(place(Kind::Word, 0, 'D', 1500, periods[random() % std::size(periods)]));
    all.push_back(w);
  }
  {
    Workload w{"float-heavy line (110 of 125 typed)", {}};
    for (int i = 0; i < 110; ++i)
      w.entries.push_back(
          {i % 10 == 9 ? Kind::Long : Kind::Float, 0, 'D', 1000 + 2 * i + 2 * (i / 20), 1, i % 3 ? 1000 : 500});
    for (int i = 0; i < 15; ++i) w.entries.push_back({Kind::Word, 0, 'D', 1300 + 3 * i, 1, 1000});
    all.push_back(w);
  }
  {
    Workload w{"4 units, 4 areas, flags, set values", {}};
    const char areas[] = {'D', 'H', 'R', 'L'};
    for (int unit = 0; unit < 4; ++unit) {
      for (int i = 0; i < 60; ++i)
        w.entries.push_back(place(kinds[random() % std::size(kinds)], unit, areas[random() % 4], 400,
                                  periods[random() % std::size(periods)]));
      w.entries.push_back({Kind::SetValue, unit, '#', 3, 1, 1000});
    }
    all.push_back(w);
  }
  {
    Workload w{"large: 2000 tags of every kind", {}};
    for (int i = 0; i < 2000; ++i)
      w.entries.push_back(place(kinds[random() % std::size(kinds)], int(random() % 3), 'D', 6000,
                                periods[random() % std::size(periods)]));
    all.push_back(w);
  }
  return all;
}

}  // namespace

int main() {
  const LineTiming timing{{9600, 7, 2, hltools::Parity::Even}, 0, 2};
  std::printf("== scan planning across periods and kinds (9600 baud 7E2, 2 ms turnaround)\n");
  std::printf("  load: wire time per second of the scans, as a busy fraction of the line\n");
  std::printf("  %-42s %5s %6s %8s %8s %7s %9s %8s\n", "workload", "tags", "reads", "planner", "optimum", "ratio",
              "one/kind", "ratio");
  bool all_met = true;
  double shared = 1;  // the least (overlaps allowed / every word once) seen
  for (const Workload& w : Workloads()) {
    std::vector<ScanTag> tags;
    for (const Entry& s : w.entries) tags.push_back(TagOf(s));
    const auto plan = gw::PlanScan(timing, tags);
    const double planned = gw::PlanLoad(plan);
    const bool small = w.entries.size() <= 10;
    const double best = small ? OptimumByExhaustion(timing, w.entries) : OptimumByPositions(timing, w.entries);
    const double before = PlanPerPeriodAndKind(timing, w.entries);
    const double ratio = planned / best;
    if (small) shared = std::min(shared, OptimumByExhaustion(timing, w.entries, true) / best);
    all_met = all_met && ratio <= 1.05;
    std::printf("  %-42s %5zu %6zu %7.1f%% %7.1f%% %7.3f %8.1f%% %8.2f  (%s)\n", w.name.c_str(), w.entries.size(),
                plan.size(), planned * 100, best * 100, ratio, before * 100, before / best,
                small ? "exhaustive" : "dynamic programme");
  }
  std::printf("  planner / optimum on every workload (goal <= 1.05): %s\n", all_met ? "met" : "NOT MET");
  std::printf("  one/kind: one period and one value kind per read, each other tag alone\n");
  std::printf("  reads sharing words (small workloads, exhaustive): at best %.3f of the every-word-once optimum\n",
              shared);
  return 0;
}
