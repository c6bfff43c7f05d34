// hostlink-poll's work once the channel runs: polling the gates (with the
// line watched and reconnected under -l), or one write; Ctrl-C and SIGTERM
// stop it after the transaction under way.
#pragma once
#include <string>
#include <vector>

#include "driver_host.h"
#include "gate.h"
#include "output.h"
#include "port_path.h"
#include "tap.h"

namespace hlpoll {

struct PollSettings {
  std::string port_text;   // as the user gave it; "" for the built-in simulator
  hltools::PortName port;  // what it led to at the start
  hltools::SerialLine line;
  int timeout_ms = 1000;
  int interval_ms = 1000;
  bool loop = false;
  long long polls = 0;  // 0: no end
  Format format = Format::Plain;
  bool utc = false;
};

// The first SIGINT or SIGTERM asks for a stop after the transaction under
// way (and says so); a second one ends the process at once.
void InstallStopSignals();
bool StopRequested();

class Poller {
 public:
  Poller(hltools::Channel& channel, PollSettings settings, Tap* tap)
      : channel_(channel), settings_(std::move(settings)), tap_(tap) {}
  // Polls until done or stopped. Returns the exit status: the worst result.
  int Poll(std::vector<Gate>& gates);
  // One write, reported on stdout; a switch of the PLC from RUN to MONITOR
  // mode that it caused is reported on stderr. Returns the exit status.
  int Write(Gate& gate);

 private:
  struct Stats {
    long long polls = 0, transactions = 0, ok = 0, refused = 0, failed = 0, losses = 0;
    double total_ms = 0, worst_ms = 0;
  };
  int32_t Timed(Gate& gate);
  bool LineLost(std::string* why);
  void EnterLost(const std::string& why);
  bool TryReconnect();     // true when the line is back
  int ReadMode(int unit);  // 0 PROGRAM, 2 RUN, 3 MONITOR; -1 unknown
  std::string Summary() const;

  hltools::Channel& channel_;
  PollSettings settings_;
  Tap* tap_;
  Stats stats_;
  // A lost line: why, since when, and when the next reopen is tried.
  bool lost_ = false;
  std::string lost_why_;
  int64_t lost_at_ = 0, next_attempt_ = 0;
  int pause_ms_ = 0;
};

}  // namespace hlpoll
