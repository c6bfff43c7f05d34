// The gateway's log on stderr, with priority prefixes when stderr is the
// journal.
#include "log.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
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
bool StderrIsJournal() noexcept {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long device = std::strtoull(stream, &end, 10);
  if (end == stream || *end != ':') return false;
  const char* rest = end + 1;
  const unsigned long long inode = std::strtoull(rest, &end, 10);
  if (end == rest || *end != '\0' || errno != 0) return false;
  struct stat st;
  return fstat(STDERR_FILENO, &st) == 0 && st.st_dev == device && st.st_ino == inode;
}
const bool g_journal = StderrIsJournal();
}  // namespace

void SetLogVerbose(bool verbose) { g_verbose = verbose; }

// printf-style so that the compiler checks every format against its
// arguments (the format attribute in log.h).
void Log(LogLevel level, const char* format, ...) {  // NOLINT(cert-dcl50-cpp)
  if (level == LogLevel::Debug && !g_verbose) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  // va_start is just above; clang's analyzer loses it across std::vsnprintf.
  (void)std::vsnprintf(text, sizeof text, format, args);  // NOLINT(clang-analyzer-valist.Uninitialized)
  va_end(args);
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_journal) {
    (void)std::fprintf(stderr, "<%d>%s\n", int(level), text);
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local;
    localtime_r(&ts.tv_sec, &local);
    (void)std::fprintf(stderr, "%02d:%02d:%02d.%03ld %s\n", local.tm_hour, local.tm_min, local.tm_sec,
                       ts.tv_nsec / 1000000, text);
  }
  (void)std::fflush(stderr);
}

}  // namespace gw
