// The driver's log as a host receives it: the host module (libmorvek) hands
// every line to one sink, on the thread that logged. Each channel is driven
// by one thread at a time, so the lines of a call are gathered per thread
// and any number of channels may run at once without mixing their lines.
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace hltools {

struct DriverLine {
  int level = 0;  // KIV_LOG_TRACE or KIV_LOG_NOTICE
  std::string text;
};

// Called with each line as it is logged (under the host module's lock, so
// lines never interleave): channel is the number of the channel whose call
// runs on the logging thread, -1 outside any call.
using LogEcho = std::function<void(int channel, const DriverLine& line)>;

// Installs the sink (once per process; later calls only change the echo).
// Without an echo lines are only gathered.
void InstallDriverLog(LogEcho echo = {});

// Gathering on the calling thread: Begin forgets what was gathered and
// names the channel for the echo; Take returns the lines since Begin.
// Channel does this around every call; other code rarely needs it.
void BeginThreadLog(int channel);
std::vector<DriverLine> TakeThreadLog();

// While one exists on a thread, that thread's lines are gathered but not
// echoed: a probe whose refusals are expected is no news.
class QuietLog {
 public:
  QuietLog();
  ~QuietLog();
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  bool was_quiet_;
};

}  // namespace hltools
