// The gateway as a systemd service (Type=notify): readiness, reloading,
// stopping and watchdog pings through sd_notify. Without NOTIFY_SOCKET
// (not started by systemd) every call does nothing.
#pragma once

#include <chrono>
#include <string>

namespace gw {

void NotifyReady(const std::string& status);
void NotifyReloading();
void NotifyStopping();
void NotifyWatchdog();
// Half the watchdog interval systemd asked for (WatchdogSec), or zero
// when there is no watchdog.
std::chrono::milliseconds WatchdogPingInterval();

}  // namespace gw
