#include "clock.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

namespace hltools {

int64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string TimeOfDay() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local;
  localtime_r(&ts.tv_sec, &local);
  char buffer[32];
  (void)std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
                      ts.tv_nsec / 1000000);
  return buffer;
}

std::string IsoTimestamp(bool utc) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  tm t;
  if (utc) gmtime_r(&ts.tv_sec, &t);
  else localtime_r(&ts.tv_sec, &t);
  char offset[40] = "Z";
  if (!utc) {
    const long minutes = t.tm_gmtoff / 60;
    (void)std::snprintf(offset, sizeof offset, "%c%02ld:%02ld", minutes < 0 ? '-' : '+', std::labs(minutes) / 60,
                        std::labs(minutes) % 60);
  }
  char buffer[128];
  (void)std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld%s", t.tm_year + 1900, t.tm_mon + 1,
                      t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000, offset);
  return buffer;
}

}  // namespace hltools
