#include "poller.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>

#include "clock.h"
#include "console.h"

namespace hlpoll {

namespace {

volatile sig_atomic_t g_stop = 0;

void OnStopSignal(int signal) {
  if (g_stop) _exit(128 + signal);
  g_stop = 1;
  // Starts on a line of its own: the terminal has just echoed ^C.
  static const char kText[] =
      "\nhostlink-poll: stopping after the transaction under way (signal again to quit at once)\n";
  const ssize_t ignored = write(STDERR_FILENO, kText, sizeof kText - 1);
  (void)ignored;
}

// Sleeps until the monotonic time `until`, in short slices so that a stop
// request is seen at once. false when stopped.
bool SleepUntil(int64_t until) {
  while (!g_stop) {
    const int64_t left = until - hltools::MonotonicMs();
    if (left <= 0) return true;
    usleep(useconds_t(std::min<int64_t>(left, 20) * 1000));
  }
  return false;
}

constexpr int kFirstPauseMs = 250;      // before the first reopen attempt
constexpr int kLongestPauseMs = 10000;  // the pause doubles up to this
constexpr int kLostPollMinMs = 100;     // polls while lost, at -i 0

}  // namespace

void InstallStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool StopRequested() { return g_stop != 0; }

int32_t Poller::Timed(Gate& gate) {
  const auto start = std::chrono::steady_clock::now();
  const int32_t result = channel_.Read(gate.io);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ++stats_.transactions;
  stats_.total_ms += ms;
  stats_.worst_ms = std::max(stats_.worst_ms, ms);
  if (result == KIV_OK) ++stats_.ok;
  else if (result == KIV_REFUSED) ++stats_.refused;
  else ++stats_.failed;
  return result;
}

int Poller::Poll(std::vector<Gate>& gates) {
  const bool live = settings_.loop && settings_.format == Format::Plain && isatty(STDOUT_FILENO);
  std::unique_ptr<Output> output = MakeOutput(settings_.format, live);
  PollInfo info;
  info.port = settings_.port_text.empty() ? "built-in simulator" : settings_.port_text;
  info.line = hltools::Describe(settings_.line);
  info.timeout_ms = settings_.timeout_ms;
  info.interval_ms = settings_.interval_ms;
  std::set<int> units;
  for (const Gate& gate : gates) units.insert(gate.unit());
  for (int unit : units) {
    char text[8];
    (void)std::snprintf(text, sizeof text, "%s%02d", info.units.empty() ? "" : ", ", unit);
    info.units += text;
  }
  int exit_code = 0;
  // Polls start on a fixed grid, so that a slow reply does not shift the
  // ones after it; after a poll longer than the interval the next starts
  // at once.
  int64_t next_poll = hltools::MonotonicMs();
  while (!g_stop) {
    if (lost_ && hltools::MonotonicMs() >= next_attempt_) TryReconnect();
    std::vector<Record> records;
    bool any_ok = false, any_failed = false;
    for (Gate& gate : gates) {
      if (g_stop) break;  // the transaction under way was the last
      // While the line is lost a poll reads nothing: its records say why.
      const int32_t result = lost_ ? KIV_FAILED : Timed(gate);
      any_ok = any_ok || result == KIV_OK;
      any_failed = any_failed || result == KIV_FAILED;
      exit_code = std::max<int>(exit_code, result);
      const std::string reason = lost_ ? "line lost: " + lost_why_ : result == KIV_OK ? "" : channel_.last_message();
      const std::string time = hltools::IsoTimestamp(settings_.utc);
      for (int32_t i = 0; i < gate.count; ++i) {
        Record r;
        r.time = time;
        r.address = ElementAddress(gate, i);
        r.unit = gate.unit();
        r.result = result;
        if (result == KIV_OK) r.value = ElementValue(gate, i);
        r.error = reason;
        r.status = gate.status;
        r.word = gate.kind == Kind::Word;
        records.push_back(std::move(r));
      }
    }
    if (records.empty()) break;
    ++stats_.polls;
    info.number = stats_.polls;
    info.time = hltools::TimeOfDay();
    info.stopping = g_stop != 0;
    output->Poll(records, info);
    if (!settings_.loop || (settings_.polls > 0 && stats_.polls >= settings_.polls)) break;
    // Every transaction failed on the line: was it the device that went?
    std::string why;
    if (!lost_ && any_failed && !any_ok && !g_stop && LineLost(&why)) EnterLost(why);
    next_poll = std::max(next_poll + settings_.interval_ms, hltools::MonotonicMs());
    // Polls that read nothing need no haste.
    if (lost_) next_poll = std::max(next_poll, hltools::MonotonicMs() + kLostPollMinMs);
    SleepUntil(next_poll);
  }
  output->Finish();
  if (settings_.loop) TheConsole().Say(Summary());
  return exit_code;
}

// A silent PLC and a vanished device both fail every read; only the
// device's path tells them apart: gone, or leading to another device now
// (an adapter back under a new name, a restarted socat link). The tap sees
// the hang-up itself.
bool Poller::LineLost(std::string* why) {
  if (settings_.port_text.empty()) return false;
  if (tap_) {
    *why = "the serial device hung up";
    return tap_->lost();
  }
  hltools::PortName now;
  const std::string problem = hltools::ResolvePort(settings_.port_text, &now);
  if (!problem.empty()) {
    *why = problem;
    return true;
  }
  if (now.real != settings_.port.real) {
    *why = settings_.port.real + " is gone, " + settings_.port_text + " leads to " + now.real + " now";
    return true;
  }
  return false;
}

void Poller::EnterLost(const std::string& why) {
  ++stats_.losses;
  TheConsole().Say(hltools::TimeOfDay() + " lost " + settings_.port_text + ": " + why + "; reconnecting");
  if (!tap_) channel_.CloseCom();  // the dead descriptor goes
  lost_ = true;
  lost_why_ = why;
  lost_at_ = hltools::MonotonicMs();
  pause_ms_ = kFirstPauseMs;
  next_attempt_ = lost_at_ + pause_ms_;
}

bool Poller::TryReconnect() {
  hltools::PortName now;
  std::string problem = hltools::ResolvePort(settings_.port_text, &now);
  if (problem.empty() && tap_) {
    problem = tap_->Reopen(now.real);
  } else if (problem.empty()) {
    const bool moved = now.driver_name != settings_.port.driver_name;
    const int32_t result = moved ? channel_.ChangePort(now.driver_name) : channel_.ReOpenCom();
    if (result != KIV_OK) problem = hltools::ExplainOpenFailure(now.driver_name);
  }
  if (!problem.empty()) {
    lost_why_ = problem;
    pause_ms_ = std::min(pause_ms_ * 2, kLongestPauseMs);
    next_attempt_ = hltools::MonotonicMs() + pause_ms_;
    return false;
  }
  char after[32];
  (void)std::snprintf(after, sizeof after, "%.1f", double(hltools::MonotonicMs() - lost_at_) / 1000);
  const bool renamed = now.real != settings_.port.real;
  TheConsole().Say(hltools::TimeOfDay() + " " + settings_.port_text + " is back" +
                   (renamed ? " (" + now.real + ")" : "") + " after " + after + " s");
  settings_.port = now;
  lost_ = false;
  return true;
}

int Poller::ReadMode(int unit) {
  Gate status;
  char text[8];
  (void)std::snprintf(text, sizeof text, "%02dSR", unit);
  status.text = text;
  if (!Configure(channel_, status, "", true).empty() || channel_.Read(status.io) != KIV_OK) return -1;
  return (ElementValue(status, 0).word >> 8) & 3;
}

int Poller::Write(Gate& gate) {
  // The driver switches a PLC in RUN mode to MONITOR when it refuses a
  // write there. The PLC's status word, read before and after, shows it
  // without reading meaning into the driver's log; a write to the status
  // word itself changes the mode on purpose.
  constexpr int kRun = 2, kMonitor = 3;
  const int before = gate.status ? -1 : ReadMode(gate.unit());
  const int32_t result = channel_.Write(gate.io);
  const std::string reason = result == KIV_OK ? "" : channel_.last_message();
  if (before == kRun && ReadMode(gate.unit()) == kMonitor) {
    char unit[8];
    (void)std::snprintf(unit, sizeof unit, "%02d", gate.unit());
    TheConsole().Say(std::string("the write to ") + gate.text + " switched unit " + unit +
                     " from RUN to MONITOR mode; it stays in MONITOR");
  }
  std::cout << gate.text << " " << (result == KIV_OK ? "written" : ResultName(result))
            << (reason.empty() ? "" : ": " + reason) << "\n";
  return result;
}

std::string Poller::Summary() const {
  char text[256];
  const double average = stats_.transactions ? stats_.total_ms / double(stats_.transactions) : 0;
  (void)std::snprintf(text, sizeof text,
                      "%lld polls, %lld transactions: %lld ok, %lld refused, %lld failed; %lld line losses; "
                      "transaction time average %.1f ms, worst %.1f ms",
                      stats_.polls, stats_.transactions, stats_.ok, stats_.refused, stats_.failed, stats_.losses,
                      average, stats_.worst_ms);
  return text;
}

}  // namespace hlpoll
