// The scheduling rules of a line (see schedule.h): pure, tested with tables
// in tests/gateway/schedule_test.cpp.
#include "schedule.h"

#include <algorithm>
#include <cmath>

namespace gw {

using std::chrono::milliseconds;

namespace {

// Sorts one taken request into the step: carried out while its deadline
// has not passed, else answered "expired".
void Sort(Step* step, size_t position, const Ticket& ticket, SteadyTime now) {
  (now <= ticket.deadline ? step->taken : step->expired).push_back(position);
}

}  // namespace

const UnitHealth* FindUnit(std::span<const UnitHealth> units, int unit) {
  for (const UnitHealth& u : units)
    if (u.unit == unit) return &u;
  return nullptr;
}

Step NextStep(const LinePicture& p, int max_read_words) {
  Step step;
  if (p.stop) {
    step.kind = Step::Stop;
    return step;
  }
  if (p.lost) {
    // Nothing goes to a lost device; it is retried on its own clock.
    const bool due = p.now >= p.reopen_at;
    if (!p.writes.empty() || !p.reads.empty() || due) {
      step.kind = Step::Lost;
      step.reopen = due;
    } else {
      step.until = p.reopen_at;
    }
    return step;
  }
  // The most overdue scan whose unit is not in its back-off.
  const ScanSlot* best = nullptr;
  SteadyTime next = p.now + kIdleLook;
  for (const ScanSlot& s : p.scans) {
    SteadyTime due = s.due;
    const UnitHealth* unit = FindUnit(p.units, s.unit);
    if (unit && unit->demoted) due = std::max(due, unit->retry_at);
    if (due <= p.now && (!best || s.due < best->due)) best = &s;
    next = std::min(next, due);
  }
  // The kind with work that is furthest below its share.
  struct Candidate {
    Work kind;
    bool ready;
    double weight;
  };
  const Candidate candidates[] = {
      {Work::Writes, !p.writes.empty(), p.use.writes_ms / kWriteShare},
      {Work::Reads, !p.reads.empty(), p.use.reads_ms / kReadShare},
      {Work::Scans, best != nullptr, p.use.scans_ms / kScanShare},
  };
  const Candidate* pick = nullptr;
  for (const Candidate& c : candidates)
    if (c.ready && (!pick || c.weight < pick->weight)) pick = &c;
  if (!pick) {
    step.until = next;
    return step;
  }
  if (pick->kind == Work::Writes) {
    step.kind = Step::Write;
    Sort(&step, 0, p.writes[0], p.now);
    return step;
  }
  if (pick->kind == Work::Reads) {
    // The first read, joined with every other read of its unit and area
    // that overlaps or adjoins the growing range (one transaction's worth).
    step.kind = Step::Reads;
    const Ticket& head = p.reads[0];
    std::vector<bool> joined(p.reads.size(), false);
    std::vector<size_t> order{0};
    joined[0] = true;
    int begin = head.first, end = head.first + head.count;
    for (bool grew = true; grew;) {
      grew = false;
      for (size_t i = 1; i < p.reads.size(); ++i) {
        const Ticket& t = p.reads[i];
        if (joined[i] || t.unit != head.unit || t.area != head.area) continue;
        const int b = std::min(begin, t.first), e = std::max(end, t.first + t.count);
        if (t.first <= end && t.first + t.count >= begin && e - b <= max_read_words) {
          begin = b;
          end = e;
          joined[i] = true;
          order.push_back(i);
          grew = true;
        }
      }
    }
    for (size_t i : order) Sort(&step, i, p.reads[i], p.now);
    if (!step.taken.empty()) {
      begin = p.reads[step.taken[0]].first;
      end = begin + p.reads[step.taken[0]].count;
      for (size_t i : step.taken) {
        begin = std::min(begin, p.reads[i].first);
        end = std::max(end, p.reads[i].first + p.reads[i].count);
      }
      step.first = begin;
      step.count = end - begin;
    }
    return step;
  }
  step.kind = Step::Scan;
  step.scan = size_t(best - p.scans.data());
  return step;
}

ShareUse ChargeUse(ShareUse use, Work kind, double ms, double since_ms) {
  const double fade = std::exp2(-std::max(0.0, since_ms) / kShareHalfLifeMs);
  use.writes_ms *= fade;
  use.reads_ms *= fade;
  use.scans_ms *= fade;
  (kind == Work::Writes ? use.writes_ms : kind == Work::Reads ? use.reads_ms : use.scans_ms) += ms;
  return use;
}

SteadyTime NextScanDue(SteadyTime due, int period_ms, SteadyTime now) {
  const SteadyTime next = due + milliseconds(period_ms);
  return next < now ? now + milliseconds(period_ms) : next;
}

Admission Admit(const UnitHealth* unit, SteadyTime now) {
  if (!unit) return Admission::Unknown;
  if (unit->demoted && now < unit->retry_at) return Admission::BackingOff;
  return Admission::Go;
}

UnitHealth AfterSilence(UnitHealth unit, int backoff_min_ms, int backoff_max_ms, SteadyTime now) {
  unit.backoff_ms = unit.demoted ? std::min(backoff_max_ms, unit.backoff_ms * 2) : backoff_min_ms;
  unit.retry_at = now + milliseconds(unit.backoff_ms);
  unit.demoted = true;
  return unit;
}

UnitHealth AfterAnswer(UnitHealth unit) {
  unit.demoted = false;
  unit.backoff_ms = 0;
  return unit;
}

int NextReopenBackoffMs(int current_ms) { return std::min(5000, std::max(200, current_ms * 2)); }

}  // namespace gw
