#include "driver_log.h"

#include <mutex>

#include "kivhnom/morvek.h"

namespace hltools {

namespace {

// A call logs a few lines per attempt; a runaway loop must not grow this
// without end, and the last lines are the ones that explain a failure.
constexpr size_t kMaxLines = 256;

struct ThreadLog {
  int channel = -1;
  bool quiet = false;
  std::vector<DriverLine> lines;
};
thread_local ThreadLog t_log;

std::mutex g_echo_mutex;
LogEcho g_echo;

void Sink(void*, int level, const char* text) {
  ThreadLog& log = t_log;
  if (log.lines.size() >= kMaxLines) log.lines.erase(log.lines.begin(), log.lines.begin() + kMaxLines / 2);
  log.lines.push_back(DriverLine{level, text});
  if (log.quiet) return;
  std::lock_guard<std::mutex> lock(g_echo_mutex);
  if (g_echo) g_echo(log.channel, log.lines.back());
}

}  // namespace

void InstallDriverLog(LogEcho echo) {
  {
    std::lock_guard<std::mutex> lock(g_echo_mutex);
    g_echo = std::move(echo);
  }
  static std::once_flag installed;
  std::call_once(installed, [] { morvek_set_sink(Sink, nullptr); });
}

void BeginThreadLog(int channel) {
  t_log.channel = channel;
  t_log.lines.clear();
}

std::vector<DriverLine> TakeThreadLog() {
  std::vector<DriverLine> lines;
  lines.swap(t_log.lines);
  return lines;
}

QuietLog::QuietLog() : was_quiet_(t_log.quiet) { t_log.quiet = true; }
QuietLog::~QuietLog() { t_log.quiet = was_quiet_; }

}  // namespace hltools
