// The gateway's log on stderr, with priority prefixes when stderr is the
// journal.
#include "log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace gw {

namespace {
std::mutex g_mutex;
bool g_verbose = false;
// systemd sets JOURNAL_STREAM to the device and inode of the journal's
// stream; stderr is the journal only when it is that very file (a child
// with redirected stderr inherits the variable).
bool StderrIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  unsigned long long device = 0, inode = 0;
  if (!stream || std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}
const bool g_journal = StderrIsJournal();
}  // namespace

void SetLogVerbose(bool verbose) { g_verbose = verbose; }

void Log(LogLevel level, const char* format, ...) {
  if (level == LogLevel::Debug && !g_verbose) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_journal) {
    std::fprintf(stderr, "<%d>%s\n", int(level), text);
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    std::fprintf(stderr, "%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1000000,
                 text);
  }
  std::fflush(stderr);
}

}  // namespace gw
