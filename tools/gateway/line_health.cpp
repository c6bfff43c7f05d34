// The health of a line and its units, carried out: the rules (which units
// may be asked now, the doubling back-off of a unit that does not answer,
// the reopening clock of a lost device) are in schedule.h; here they meet
// the counters, the log, the cache, and the device node (a loss is noticed
// when a transaction fails and the node is gone or another one).
#include "line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "clock.h"
#include "log.h"

namespace gw {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string LineScheduler::DevicePath() const {
  const std::string port = port_source_ ? port_source_() : config_.port;
  if (port.empty()) return "";
  return port.front() == '/' ? port : "/dev/" + port;
}

uint64_t LineScheduler::DeviceIdentity() const {
  const std::string path = DevicePath();
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  return (uint64_t(st.st_rdev) << 32) ^ uint64_t(st.st_ino) ^ 1;
}

UnitSnapshot LineScheduler::UnitStatus(const UnitConfig& unit) const {
  UnitSnapshot out{unit.id, unit.name, unit.modbus_unit, false, -1, "", -1, "", {}};
  std::lock_guard<std::mutex> lock(mutex_);
  out.demoted = std::find(demoted_.begin(), demoted_.end(), unit.id) != demoted_.end();
  if (const auto view = views_.find(unit.id); view != views_.end()) {
    const UnitView& v = view->second;
    out.mode = v.mode;
    out.last_error = v.last_error;
    out.last_error_time = v.last_error_time;
    if (out.demoted) {
      out.reason = v.reason;
      out.next_probe_ms =
          std::max<int64_t>(0, std::chrono::duration_cast<milliseconds>(v.retry_at - Clock::now()).count());
    }
  }
  return out;
}

// The driver's reason for a failed transaction: kept for the page, and
// written into the line's wire beside its frames.
void LineScheduler::NoteError(int unit, const std::string& message) {
  char head[32];
  (void)std::snprintf(head, sizeof head, " ! unit %02d: ", unit);
  wire_->Push(hltools::TimeOfDay() + head + message);
  std::lock_guard<std::mutex> lock(mutex_);
  UnitView& view = views_[unit];
  view.last_error = message;
  view.last_error_time = std::chrono::system_clock::now();
}

bool LineScheduler::UnitDemoted(int unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(demoted_.begin(), demoted_.end(), unit) != demoted_.end();
}

Outcome LineScheduler::Refuse(const std::string& message) {
  ++counters_.rejected;
  return {Status::NotAllowed, message, {}};
}

// A unit that is not in its back-off, or whose back-off is over (a probe).
bool LineScheduler::Available(int unit, Outcome* refusal) {
  switch (Admit(Health(unit), Clock::now())) {
    case Admission::Unknown:
      *refusal = Refuse("unit " + std::to_string(unit) + " is not on line " + config_.name);
      return false;
    case Admission::BackingOff:
      ++counters_.rejected;
      *refusal = {Status::Demoted, "unit " + Unit(unit)->config.name + " does not answer (retried in a while)", {}};
      return false;
    case Admission::Go: break;
  }
  return true;
}

// The driver's result 2 after its attempts: demote the unit, or notice
// that the device itself is gone.
Outcome LineScheduler::Fail(int unit, int32_t result) {
  const std::string line = channel_.message();
  NoteError(unit, line.empty() ? (result == KIV_REFUSED ? "refused" : "no answer") : line);
  if (result == KIV_REFUSED) return {Status::Refused, line.empty() ? "refused" : line, {}};
  const std::string path = DevicePath();
  const uint64_t device = DeviceIdentity();
  if (device == 0 || device != device_) {
    if (!lost_) {
      Log(LogLevel::Error, "line %s: device %s is gone; closing it and waiting for it to return", config_.name.c_str(),
          path.c_str());
      lost_ = true;
      counters_.device_lost = true;
      ++counters_.device_losses;
      channel_.Close();
      lost_backoff_ms_ = 100;
      reopen_at_ = Clock::now() + milliseconds(lost_backoff_ms_);
      for (const UnitState& u : units_) cache_->MarkUnitStale(index_, u.config.id, "device lost");
    }
    return {Status::DeviceLost, "the serial device of line " + config_.name + " is gone", {}};
  }
  UnitState* state = Unit(unit);
  UnitHealth* health = Health(unit);
  if (state && health) {
    const bool was_demoted = health->demoted;
    *health = AfterSilence(*health, config_.backoff_min_ms, config_.backoff_max_ms, Clock::now());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      UnitView& view = views_[unit];
      view.retry_at = health->retry_at;
      if (!was_demoted) view.reason = "does not answer: " + (line.empty() ? std::string("no answer") : line);
      view.mode = -1;  // unknown until it answers again
    }
    state->mode_asked = false;
    if (!was_demoted) {
      ++counters_.demotions;
      ++counters_.demoted_units;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        demoted_.push_back(unit);
      }
      Log(LogLevel::Warning, "line %s: unit %s does not answer (%s); demoted", config_.name.c_str(),
          state->config.name.c_str(), line.c_str());
      cache_->MarkUnitStale(index_, unit, "unit does not answer");
    }
  }
  return {Status::NoAnswer, line.empty() ? "no answer" : line, {}};
}

void LineScheduler::Answered(int unit) {
  UnitState* state = Unit(unit);
  UnitHealth* health = Health(unit);
  // The page shows the unit's mode: read once when it answers (again).
  if (state && !state->mode_asked) {
    state->mode_asked = true;
    ReadMode(*state);
  }
  if (!state || !health || !health->demoted) return;
  *health = AfterAnswer(*health);
  --counters_.demoted_units;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    demoted_.erase(std::remove(demoted_.begin(), demoted_.end(), unit), demoted_.end());
  }
  Log(LogLevel::Notice, "line %s: unit %s answers again", config_.name.c_str(), state->config.name.c_str());
}

void LineScheduler::HandleLostDevice() {
  const std::string path = DevicePath();
  if (!path.empty() && access(path.c_str(), F_OK) == 0) {
    const std::string port = port_source_ ? port_source_() : config_.port;
    const int32_t result = channel_.Reopen(port);
    if (result == KIV_OK) {
      lost_ = false;
      device_ = DeviceIdentity();
      counters_.device_lost = false;
      Log(LogLevel::Notice, "line %s: device %s is back", config_.name.c_str(), port.c_str());
      // Every unit gets a fresh chance at once.
      for (UnitHealth& unit : health_) unit.retry_at = Clock::now();
      return;
    }
    channel_.message();
  }
  lost_backoff_ms_ = NextReopenBackoffMs(lost_backoff_ms_);
  reopen_at_ = Clock::now() + milliseconds(lost_backoff_ms_);
}

}  // namespace gw
