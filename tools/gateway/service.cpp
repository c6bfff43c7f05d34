// The gateway's side of systemd (sd_notify): ready, reloading, stopping,
// watchdog.
#include "service.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

namespace gw {

void NotifyReady(const std::string& status) { sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str()); }

void NotifyReloading() {
  // MONOTONIC_USEC lets systemd (253 and later) match the reload it asked for.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  sd_notifyf(
      0, "RELOADING=1\nSTATUS=reloading the configuration\nMONOTONIC_USEC=%llu",
      static_cast<unsigned long long>(now.tv_sec) * 1000000ULL + static_cast<unsigned long long>(now.tv_nsec) / 1000);
}

void NotifyStopping() { sd_notify(0, "STOPPING=1\nSTATUS=stopping"); }

void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

std::chrono::milliseconds WatchdogPingInterval() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::max<uint64_t>(1, usec / 2000));
}

}  // namespace gw
