// The line's scheduling rules without a line: tables of pictures (queues,
// scan table, unit health, time) and the step each must give, and the
// back-off and scan-grid arithmetic.
#include "schedule.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace gw {
namespace {

using std::chrono::milliseconds;

constexpr SteadyTime kT0 = SteadyTime() + std::chrono::hours(1);
SteadyTime At(int ms) { return kT0 + milliseconds(ms); }
constexpr int kNoDeadline = -1;

Ticket Read(int unit, Area area, int first, int count, int deadline_ms = kNoDeadline) {
  return {unit, area, first, count, deadline_ms == kNoDeadline ? SteadyTime::max() : At(deadline_ms)};
}
Ticket Write(int unit, int deadline_ms = kNoDeadline) { return Read(unit, Area::DM, 0, 1, deadline_ms); }

struct Case {
  std::string name = {};
  int now_ms = 0;
  bool stop = false;
  bool lost = false;
  int reopen_ms = 0;
  std::vector<Ticket> writes = {}, reads = {};
  std::vector<ScanSlot> scans = {};
  std::vector<UnitHealth> units = {};
  ShareUse use = {};
  // Expected.
  Step::Kind kind = Step::Wait;
  std::vector<size_t> taken = {}, expired = {};
  int first = 0, count = 0;
  size_t scan = 0;
  int until_ms = 0;
  bool reopen = false;
};

ScanSlot ScanOf(int unit, int due_ms, int period_ms = 100) { return {unit, period_ms, At(due_ms)}; }
UnitHealth Healthy(int unit) { return {unit, false, {}, 0}; }
UnitHealth Demoted(int unit, int retry_ms) { return {unit, true, At(retry_ms), 300}; }

TEST(Schedule, NextStepFollowsTheLinesRules) {
  const std::vector<UnitHealth> units = {Healthy(0), Healthy(1)};
  const std::vector<Case> cases = {
      {.name = "stop ends the thread whatever is queued",
       .stop = true,
       .writes = {Write(0)},
       .reads = {Read(0, Area::DM, 0, 1)},
       .kind = Step::Stop},
      {.name = "lost device with requests queued: answered at once, no reopening before its time",
       .now_ms = 50,
       .lost = true,
       .reopen_ms = 100,
       .reads = {Read(0, Area::DM, 0, 1)},
       .kind = Step::Lost},
      {.name = "lost device, nothing queued: waits for its reopening time, scans or not",
       .now_ms = 50,
       .lost = true,
       .reopen_ms = 100,
       .scans = {ScanOf(0, 0)},
       .units = units,
       .kind = Step::Wait,
       .until_ms = 100},
      {.name = "lost device at its reopening time",
       .now_ms = 100,
       .lost = true,
       .reopen_ms = 100,
       .kind = Step::Lost,
       .reopen = true},
      {.name = "a write goes before reads and due scans",
       .now_ms = 500,
       .writes = {Write(1), Write(0)},
       .reads = {Read(0, Area::DM, 0, 1)},
       .scans = {ScanOf(0, 0)},
       .units = units,
       .kind = Step::Write,
       .taken = {0}},
      {.name = "a write past its deadline is taken off and never run",
       .now_ms = 500,
       .writes = {Write(0, 499)},
       .kind = Step::Write,
       .expired = {0}},
      {.name = "a write exactly at its deadline still runs",
       .now_ms = 500,
       .writes = {Write(0, 500)},
       .kind = Step::Write,
       .taken = {0}},
      {.name = "reads of one unit and area that overlap or adjoin are joined; others wait",
       .reads = {Read(0, Area::DM, 10, 10), Read(0, Area::DM, 15, 10), Read(1, Area::DM, 10, 5),
                 Read(0, Area::HR, 10, 5), Read(0, Area::DM, 20, 2), Read(0, Area::DM, 40, 2)},
       .kind = Step::Reads,
       .taken = {0, 1, 4},
       .first = 10,
       .count = 15},
      {.name = "a read that touches the range only after it grew is joined on the next pass",
       .reads = {Read(0, Area::DM, 10, 10), Read(0, Area::DM, 30, 10), Read(0, Area::DM, 20, 10)},
       .kind = Step::Reads,
       .taken = {0, 2, 1},
       .first = 10,
       .count = 30},
      {.name = "a join never grows beyond one transaction's words",
       .reads = {Read(0, Area::DM, 0, 500), Read(0, Area::DM, 500, 100), Read(0, Area::DM, 490, 51)},
       .kind = Step::Reads,
       .taken = {0, 2},
       .first = 0,
       .count = 541},
      {.name = "expired reads are answered; the range covers only those still wanted",
       .now_ms = 100,
       .reads = {Read(0, Area::DM, 0, 10, 50), Read(0, Area::DM, 10, 10), Read(0, Area::DM, 5, 20, 99)},
       .kind = Step::Reads,
       .taken = {1},
       .expired = {0, 2},
       .first = 10,
       .count = 10},
      {.name = "every joined read expired: nothing is read",
       .now_ms = 100,
       .reads = {Read(0, Area::DM, 0, 10, 50)},
       .kind = Step::Reads,
       .expired = {0}},
      {.name = "the most overdue scan runs first",
       .now_ms = 100,
       .scans = {ScanOf(0, 90), ScanOf(1, 20), ScanOf(0, 150), ScanOf(1, 60)},
       .units = units,
       .kind = Step::Scan,
       .scan = 1},
      {.name = "nothing due: wait for the earliest due scan",
       .now_ms = 100,
       .scans = {ScanOf(0, 400), ScanOf(1, 250)},
       .units = units,
       .kind = Step::Wait,
       .until_ms = 250},
      {.name = "nothing due for long: look again within a second",
       .now_ms = 100,
       .scans = {ScanOf(0, 5000)},
       .units = units,
       .kind = Step::Wait,
       .until_ms = 1100},
      {.name = "an idle line without scans looks again within a second",
       .now_ms = 100,
       .kind = Step::Wait,
       .until_ms = 1100},
      {.name = "a demoted unit's scan waits for its back-off; the others run",
       .now_ms = 100,
       .scans = {ScanOf(0, 10), ScanOf(1, 80)},
       .units = {Demoted(0, 400), Healthy(1)},
       .kind = Step::Scan,
       .scan = 1},
      {.name = "a demoted unit's due scan, before its retry time: wait until then",
       .now_ms = 100,
       .scans = {ScanOf(0, 10)},
       .units = {Demoted(0, 400), Healthy(1)},
       .kind = Step::Wait,
       .until_ms = 400},
      {.name = "after the back-off the demoted unit's scan is the probe, ranked by its own due time",
       .now_ms = 500,
       .scans = {ScanOf(1, 300), ScanOf(0, 10)},
       .units = {Demoted(0, 400), Healthy(1)},
       .kind = Step::Scan,
       .scan = 1},
      // The share rule: line time used lately, against the shares (scans
      // half, reads and writes a quarter each).
      {.name = "scans below their half go before queued writes and reads",
       .now_ms = 100,
       .writes = {Write(0)},
       .reads = {Read(0, Area::DM, 0, 1)},
       .scans = {ScanOf(0, 100)},
       .units = units,
       .use = {.writes_ms = 100, .reads_ms = 100, .scans_ms = 150},
       .kind = Step::Scan,
       .scan = 0},
      {.name = "scans over their half: the client kind furthest below its quarter goes",
       .now_ms = 100,
       .writes = {Write(0)},
       .reads = {Read(0, Area::DM, 0, 1)},
       .scans = {ScanOf(0, 100)},
       .units = units,
       .use = {.writes_ms = 100, .reads_ms = 60, .scans_ms = 500},
       .kind = Step::Reads,
       .taken = {0},
       .first = 0,
       .count = 1},
      {.name = "writes over their quarter wait while scans are below their half",
       .now_ms = 100,
       .writes = {Write(0)},
       .scans = {ScanOf(0, 100)},
       .units = units,
       .use = {.writes_ms = 300, .scans_ms = 500},
       .kind = Step::Scan,
       .scan = 0},
      {.name = "a kind alone takes the line however much it used",
       .now_ms = 100,
       .writes = {Write(0)},
       .scans = {ScanOf(0, 150)},
       .units = units,
       .use = {.writes_ms = 10000},
       .kind = Step::Write,
       .taken = {0}},
      {.name = "a scan held back by its unit's back-off does not take the scans' turn",
       .now_ms = 100,
       .reads = {Read(1, Area::DM, 0, 1)},
       .scans = {ScanOf(0, 10)},
       .units = {Demoted(0, 400), Healthy(1)},
       .use = {.reads_ms = 1000},
       .kind = Step::Reads,
       .taken = {0},
       .first = 0,
       .count = 1},
      {.name = "a scan of a unit the health table does not know is run when due",
       .now_ms = 100,
       .scans = {ScanOf(7, 100)},
       .units = units,
       .kind = Step::Scan,
       .scan = 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinePicture picture;
    picture.now = At(c.now_ms);
    picture.stop = c.stop;
    picture.lost = c.lost;
    picture.reopen_at = At(c.reopen_ms);
    picture.writes = c.writes;
    picture.reads = c.reads;
    picture.scans = c.scans;
    picture.units = c.units;
    picture.use = c.use;
    const Step step = NextStep(picture, 541);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.taken, c.taken);
    EXPECT_EQ(step.expired, c.expired);
    EXPECT_EQ(step.reopen, c.reopen);
    if (c.kind == Step::Reads && !c.taken.empty()) {
      EXPECT_EQ(step.first, c.first);
      EXPECT_EQ(step.count, c.count);
    }
    if (c.kind == Step::Scan) {
      EXPECT_EQ(step.scan, c.scan);
    }
    if (c.kind == Step::Wait) {
      EXPECT_EQ(step.until, At(c.until_ms));
    }
  }
}

TEST(Schedule, ScansKeepToTheirGridUnlessAWholePeriodBehind) {
  struct Row {
    int due_ms, period_ms, now_ms, next_ms;
  };
  const Row rows[] = {
      {100, 100, 100, 200},  // on time
      {100, 100, 180, 200},  // late within the period: the grid holds
      {100, 100, 200, 200},  // exactly one period late: still the grid
      {100, 100, 201, 301},  // more than a period behind: from now
      {100, 1000, 5000, 6000},
  };
  for (const Row& r : rows)
    EXPECT_EQ(NextScanDue(At(r.due_ms), r.period_ms, At(r.now_ms)), At(r.next_ms))
        << r.due_ms << " " << r.period_ms << " " << r.now_ms;
}

TEST(Schedule, UnitsBackOffDoublingToTheirBoundAndAreProbedAfterIt) {
  UnitHealth unit = Healthy(3);
  EXPECT_EQ(Admit(&unit, At(0)), Admission::Go);
  EXPECT_EQ(Admit(nullptr, At(0)), Admission::Unknown);
  // Silence after silence: 300, 600, 1000 (the bound), 1000.
  const int expected_ms[] = {300, 600, 1000, 1000};
  int now = 0;
  for (int backoff : expected_ms) {
    unit = AfterSilence(unit, 300, 1000, At(now));
    EXPECT_TRUE(unit.demoted);
    EXPECT_EQ(unit.backoff_ms, backoff);
    EXPECT_EQ(unit.retry_at, At(now + backoff));
    EXPECT_EQ(Admit(&unit, At(now + backoff - 1)), Admission::BackingOff);
    EXPECT_EQ(Admit(&unit, At(now + backoff)), Admission::Go) << "the probe";
    now += backoff;
  }
  unit = AfterAnswer(unit);
  EXPECT_FALSE(unit.demoted);
  EXPECT_EQ(Admit(&unit, At(0)), Admission::Go);
  unit = AfterSilence(unit, 300, 1000, At(now));
  EXPECT_EQ(unit.backoff_ms, 300) << "a new demotion starts from the minimum";

  struct Row {
    int current, next;
  };
  for (const Row& r : {Row{0, 200}, Row{100, 200}, Row{200, 400}, Row{3000, 5000}, Row{5000, 5000}})
    EXPECT_EQ(NextReopenBackoffMs(r.current), r.next) << r.current;
}

TEST(Schedule, UseFadesByHalfEachHalfLifeAndTheStepIsAdded) {
  struct Row {
    const char* name;
    ShareUse before;
    Work kind;
    double ms, since_ms;
    ShareUse after;
  };
  const Row rows[] = {
      {"no time passed: only the step is added", {10, 20, 30}, Work::Reads, 5, 0, {10, 25, 30}},
      {"one half-life: every kind halves, then the scan's time", {100, 40, 8}, Work::Scans, 3, 2000, {50, 20, 7}},
      {"two half-lives: a quarter is left", {400, 0, 0}, Work::Writes, 1, 4000, {101, 0, 0}},
      {"a clock that went back fades nothing", {4, 4, 4}, Work::Writes, 0, -500, {4, 4, 4}},
  };
  for (const Row& row : rows) {
    const ShareUse use = ChargeUse(row.before, row.kind, row.ms, row.since_ms);
    EXPECT_DOUBLE_EQ(use.writes_ms, row.after.writes_ms) << row.name;
    EXPECT_DOUBLE_EQ(use.reads_ms, row.after.reads_ms) << row.name;
    EXPECT_DOUBLE_EQ(use.scans_ms, row.after.scans_ms) << row.name;
  }
}

}  // namespace
}  // namespace gw
