// The scheduling rules of a line, as pure functions: what the line does
// next from a picture of its queues, its scan table, its units' health and
// the time given; when a scan is due again; how a unit's back-off grows and
// when it may be probed; how long a lost device waits between reopenings.
// No clock is read and no lock is taken here: LineScheduler takes the
// picture under its lock, asks NextStep, and carries the step out.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <vector>

#include "area.h"

namespace gw {

using SteadyTime = std::chrono::steady_clock::time_point;

// A request waiting for the line, as the rules see it. Writes carry only
// their unit and deadline; reads also their words, for joining.
struct Ticket {
  int unit = 0;
  Area area = Area::DM;
  int first = 0;
  int count = 0;
  SteadyTime deadline = SteadyTime::max();
};

// One entry of the scan table: the unit it reads and when it is due.
struct ScanSlot {
  int unit = 0;
  int period_ms = 1000;
  SteadyTime due{};
};

// A unit's health: demoted after not answering, asked again (a probe) once
// retry_at has passed; backoff_ms is the wait of the current demotion.
struct UnitHealth {
  int unit = 0;
  bool demoted = false;
  SteadyTime retry_at{};
  int backoff_ms = 0;
};

// The three kinds of work that share a line, and the line time (ms) each
// used lately: every kind's time fades by half every kShareHalfLifeMs.
enum class Work { Writes, Reads, Scans };
struct ShareUse {
  double writes_ms = 0, reads_ms = 0, scans_ms = 0;
};
inline constexpr double kShareHalfLifeMs = 2000;
// The shares while more than one kind waits: scans half the line, client
// reads and client writes a quarter each. A kind alone takes the whole line.
inline constexpr double kScanShare = 0.5, kReadShare = 0.25, kWriteShare = 0.25;

struct LinePicture {
  SteadyTime now{};
  bool stop = false;
  bool lost = false;               // the serial device is gone
  SteadyTime reopen_at{};          // when a lost device is tried again
  std::span<const Ticket> writes;  // in arrival order
  std::span<const Ticket> reads;   // in arrival order
  std::span<const ScanSlot> scans;
  std::span<const UnitHealth> units;
  ShareUse use;  // the line time each kind used lately
};

struct Step {
  enum Kind {
    Stop,   // the thread ends
    Lost,   // answer every queued request "device lost"; reopen when `reopen`
    Write,  // run writes[taken[0]]
    Reads,  // run reads[taken...] as one read of [first, first + count)
    Scan,   // run scans[scan]
    Wait,   // nothing to do before `until` (or a new request)
  } kind = Wait;
  bool reopen = false;
  // Queue positions (of writes for Write, of reads for Reads) this step
  // takes off the queue: `taken` are carried out, `expired` are answered
  // "expired" and never reach the PLC. Both may be set, or only `expired`.
  std::vector<size_t> taken;
  std::vector<size_t> expired;
  int first = 0;  // Reads: the words one transaction reads for `taken`
  int count = 0;
  size_t scan = 0;
  SteadyTime until{};
};

// A line that has nothing due looks again at the latest this often.
inline constexpr std::chrono::milliseconds kIdleLook{1000};

// Of the kinds that have work (a queued write, a queued read, a due scan
// whose unit is not in its back-off), the one furthest below its share of
// the line time used lately goes next (on a tie: writes, reads, scans).
// So clients cannot hold up the scans: a due scan waits at most until the
// scans' use falls to half of the line's; and a client that asks for more
// than its quarter (when scans want theirs) waits, its request expiring
// unsent when its deadline passes.
// A write step runs the first write; a read step the first read joined
// with every read of its unit and area that overlaps or adjoins the growing
// range (up to `max_read_words`); a scan step the most overdue scan. A lost
// device takes no request: they are answered at once, and the device is
// tried again on its own clock.
Step NextStep(const LinePicture& picture, int max_read_words);

// The use after a step of `kind` took ms of line time, since_ms after the
// use was last brought up to date.
ShareUse ChargeUse(ShareUse use, Work kind, double ms, double since_ms);

// A scan keeps to its grid unless it fell a whole period behind.
SteadyTime NextScanDue(SteadyTime due, int period_ms, SteadyTime now);

// Whether a request or scan for a unit may go to the line now: an unknown
// unit never, a demoted one only once its back-off is over (a probe).
enum class Admission { Go, Unknown, BackingOff };
Admission Admit(const UnitHealth* unit, SteadyTime now);

// A unit that did not answer: demoted with backoff_min_ms the first time,
// the back-off doubled up to backoff_max_ms after each failed probe.
UnitHealth AfterSilence(UnitHealth unit, int backoff_min_ms, int backoff_max_ms, SteadyTime now);
// A unit that answered: healthy again.
UnitHealth AfterAnswer(UnitHealth unit);

// The wait before the next attempt to reopen a lost device: doubling from
// 200 ms up to 5 s.
int NextReopenBackoffMs(int current_ms);

// The health entry of a unit id (null when the line has no such unit).
const UnitHealth* FindUnit(std::span<const UnitHealth> units, int unit);

}  // namespace gw
