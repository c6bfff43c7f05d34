// Scans that learn, without a line: tables of client reads over time, the
// learned ranges before, and the ranges (with periods) that must follow;
// and the words a new plan no longer scans.
//
// Costs at 9600 baud 7E2 (11 bits, 1.1458 ms a character) and 2 ms
// turnaround: 125 words are 544 characters in 5 frames, 633.3 ms; 10 words
// 68 characters, 79.9 ms.
#include "learn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw {
namespace {

using std::chrono::milliseconds;

// The base sits an hour past the clock's zero, so negative offsets stay valid: the oldest read in
// the window case lands at At(-3000).
constexpr SteadyTime kT0 = SteadyTime() + std::chrono::hours(1);
// Learn runs at At(10000), so a read at At(9000) is one second old.
SteadyTime At(int ms) { return kT0 + milliseconds(ms); }

// Builds a DM range. Fields are in WordRange's order (unit, area, first, count), with unit 0
// unless given.
WordRange Dm(int first, int count, int unit = 0) { return {unit, Area::DM, first, count}; }

// `times` reads of `words` every `every_ms`, the last at `last_ms`.
std::vector<ClientRead> Polls(WordRange words, int times, int every_ms, int last_ms, int fresh_ms = 2000) {
  std::vector<ClientRead> reads;
  // Reads come oldest first. For example, Polls(r, 4, 1000, 9000) gives reads at 6000, 7000, 8000
  // and 9000, each carrying fresh_ms as the client's cache age.
  for (int i = times - 1; i >= 0; --i) reads.push_back({words, At(last_ms - i * every_ms), fresh_ms});
  return reads;
}
// `a` is taken by value, so the appended copy is returned and the caller's vector is left alone.
std::vector<ClientRead> Both(std::vector<ClientRead> a, const std::vector<ClientRead>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Wire seconds for one scan of 125 or of 10 words at the test's line timing. They serve both as
// the cost expected on every learned scan and as the cost of scans already in `current`.
constexpr double kCost125 = 0.6333, kCost10 = 0.0799;

// One row of the table. The defaults are no learned scans, nothing configured, half the line for
// learning, no configured load, and nothing expected.
struct Case {
  std::string name;
  std::vector<ClientRead> reads;
  std::vector<LearnedScan> current = {};
  std::vector<WordRange> scanned = {};
  // `share` is the fraction of line time learning may use, and `configured` the fraction the
  // configured plan already takes. With 0.5 and 0.4, 0.1 is left, and a 79.9 ms scan needs 799 ms,
  // expected as 800.
  double share = 0.5;
  double configured = 0;
  // Compared in the order Learn returns its scans.
  std::vector<std::pair<WordRange, int>> expected = {};  // range, period
};

TEST(Learn, RangesJoinAndLeaveByTheRules) {
  // The 1270 ms periods are 633.3 / 0.5 = 1266.6 ms, expected as 1270. In the window case, three
  // reads end at -2000 and two at 9000. Only the recent two count, as in "asked twice only".
  const std::vector<Case> cases = {
      {.name = "two clients polling 125 words each second: the budget's period (633 ms / 0.5)",
       .reads = Both(Polls(Dm(0, 125), 4, 1000, 9000), Polls(Dm(0, 125), 4, 1000, 9500)),
       .expected = {{Dm(0, 125), 1270}}},
      {.name = "ten words every 500 ms: the clients' interval",
       .reads = Polls(Dm(100, 10), 5, 500, 9000),
       .expected = {{Dm(100, 10), 500}}},
      {.name = "asked twice only: not yet", .reads = Polls(Dm(100, 10), 2, 500, 9000)},
      {.name = "reads older than the window do not count",
       .reads = Both(Polls(Dm(100, 10), 3, 500, -2000), Polls(Dm(100, 10), 2, 500, 9000))},
      {.name = "reads of another range do not count for this one",
       .reads = Both(Polls(Dm(100, 10), 2, 500, 9000), Polls(Dm(100, 9), 2, 500, 9000))},
      {.name = "inside the configured scans: nothing to learn",
       .reads = Polls(Dm(100, 10), 5, 500, 9000),
       .scanned = {Dm(90, 15), Dm(105, 20)}},
      {.name = "partly scanned: the range is learned whole",
       .reads = Polls(Dm(100, 10), 5, 500, 9000),
       .scanned = {Dm(90, 15)},
       .expected = {{Dm(100, 10), 500}}},
      {.name = "the configured scans of another unit cover nothing here",
       .reads = Polls(Dm(100, 10), 5, 500, 9000),
       .scanned = {Dm(100, 10, 1)},
       .expected = {{Dm(100, 10), 500}}},
      {.name = "clients asking more rarely than the cache must be refreshed: left on demand",
       .reads = Polls(Dm(100, 10), 4, 2000, 9000)},
      {.name = "a cache that answers nothing (cache_age_ms 0): nothing learned",
       .reads = Polls(Dm(100, 10), 5, 500, 9000, 0)},
      {.name = "the budget's period would leave the cache stale (1270 + 633 > 1800): on demand",
       .reads = Polls(Dm(0, 125), 8, 500, 9000, 1800)},
      {.name = "the configured plan takes the whole share: no room",
       .reads = Polls(Dm(100, 10), 5, 500, 9000),
       .configured = 0.5},
      {.name = "some room left: the period stretches to fit it (80 ms / 0.1)",
       .reads = Polls(Dm(100, 10), 5, 500, 9000),
       .configured = 0.4,
       .expected = {{Dm(100, 10), 800}}},
      {.name = "learn_share 0: nothing learned", .reads = Polls(Dm(100, 10), 5, 500, 9000), .share = 0},
      {.name = "a share above the scans' half is held at half",
       .reads = Polls(Dm(0, 125), 8, 500, 9000),
       .share = 1,
       .expected = {{Dm(0, 125), 1270}}},
      {.name = "the most asked range takes the budget first",
       .reads = Both(Polls(Dm(0, 125), 3, 1000, 9000), Polls(Dm(200, 125), 6, 500, 9000)),
       .expected = {{Dm(200, 125), 1270}}},
      {.name = "two small ranges both fit",
       .reads = Both(Polls(Dm(0, 10), 5, 500, 9000), Polls(Dm(200, 10), 5, 500, 9000)),
       .expected = {{Dm(0, 10), 500}, {Dm(200, 10), 500}}},
      {.name = "a learned range keeps its period while clients read it",
       .reads = Polls(Dm(100, 10), 5, 300, 9000),
       .current = {{Dm(100, 10), 700, kCost10}},
       .expected = {{Dm(100, 10), 700}}},
      {.name = "a learned range stays while reads fall inside it, and covers them",
       .reads = Polls(Dm(102, 3), 5, 300, 9000),
       .current = {{Dm(100, 10), 700, kCost10}},
       .expected = {{Dm(100, 10), 700}}},
      {.name = "a learned range leaves when no client read it within the window",
       .reads = Polls(Dm(100, 10), 5, 300, -1500),
       .current = {{Dm(100, 10), 700, kCost10}}},
      {.name = "a learned range's load leaves no room for another",
       .reads = Both(Polls(Dm(0, 125), 5, 500, 9000), Polls(Dm(200, 125), 8, 500, 9000)),
       .current = {{Dm(0, 125), 1270, kCost125}},
       .expected = {{Dm(0, 125), 1270}}},
  };
  // Serial settings for the costs above: 9600 baud, 7 data bits, 2 stop bits, even parity.
  const LineTiming timing{{9600, 7, 2, hltools::Parity::Even}, 0, 2};
  for (const Case& c : cases) {
    const LearnLimits limits{timing, c.share, c.configured};
    // Every case is judged at the same moment, 10 s after the base. A read's age is measured from
    // here.
    const std::vector<LearnedScan> out = Learn(c.reads, c.current, c.scanned, limits, At(10000));
    std::vector<std::pair<WordRange, int>> got;
    // Only range and period are compared exactly; cost is checked below with a tolerance.
    for (const LearnedScan& scan : out) got.emplace_back(scan.words, scan.period_ms);
    EXPECT_EQ(got, c.expected) << c.name;
    // Each output is either 125 or 10 words wide, so its cost must be within 1 ms of the matching
    // constant.
    for (const LearnedScan& scan : out)
      EXPECT_NEAR(scan.cost_s, scan.words.count == 125 ? kCost125 : kCost10, 0.001) << c.name;
  }
}

// A word block of the default kind, read every second unless a period is given.
ScanBlock Words(int first, int count, int period_ms = 1000, int unit = 0) {
  ScanBlock block;
  block.unit = unit;
  block.period_ms = period_ms;
  block.first = first;
  block.count = count;
  return block;
}
// A two-word block marked as a gate read. Its words never count as cached words.
ScanBlock Gate(int first) {
  ScanBlock block = Words(first, 2);
  block.kind = ReadKind::Gate;
  return block;
}

TEST(Learn, WordsLeftAreThoseNoWordBlockReadsAnyMore) {
  struct WordsCase {
    std::string name;
    std::vector<ScanBlock> before, after;
    std::vector<WordRange> left;
  };
  const std::vector<WordsCase> cases = {
      {"a learned block removed", {Words(0, 10), Words(100, 125, 1270)}, {Words(0, 10)}, {Dm(100, 125)}},
      {"the same words in a joined block", {Words(0, 10), Words(12, 5, 500)}, {Words(0, 17)}, {}},
      {"only the part no block reads", {Words(0, 20, 500), Words(10, 30)}, {Words(10, 30)}, {Dm(0, 10)}},
      {"a hole in the middle", {Words(0, 30)}, {Words(0, 10), Words(20, 10)}, {Dm(10, 10)}},
      {"overlapping blocks before: each word once", {Words(0, 20), Words(10, 20, 500)}, {}, {Dm(0, 30)}},
      {"another unit's words are not these", {Words(0, 10)}, {Words(0, 10, 1000, 1)}, {Dm(0, 10)}},
      {"gate reads carry no words of the cache", {Gate(0)}, {}, {}},
  };
  // Ranges come back with their unit, so unit 1's block after does not cover unit 0's words.
  for (const WordsCase& c : cases) EXPECT_EQ(WordsLeft(c.before, c.after), c.left) << c.name;
}

// The block reads 0.1 s every 500 ms, which is 0.2, and the gate reads 0.05 s every 1000 ms, which
// is 0.05. The total is 0.25. The gate adds load but no scanned words.
TEST(Learn, ShareOfAPlanIsEachReadsWireTimePerPeriod) {
  ScanBlock a = Words(0, 10, 500), b = Gate(0);
  a.cost_s = 0.1;
  b.cost_s = 0.05;
  b.period_ms = 1000;
  EXPECT_NEAR(ScanShareOf(std::vector<ScanBlock>{a, b}), 0.25, 1e-12);
  EXPECT_EQ(ScannedWords(std::vector<ScanBlock>{a, b}), std::vector<WordRange>{Dm(0, 10)});
}

}  // namespace
}  // namespace gw
