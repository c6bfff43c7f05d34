// hostlink-gateway: Omron Host Link PLCs served to Modbus TCP clients,
// through the KIVHNOM driver.
#include <signal.h>
#include <string.h>
#include <time.h>

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <thread>

#include "gateway.h"
#include "log.h"
#include "service.h"

namespace {

int Run(int argc, char** argv) {
  CLI::App app{
      "hostlink-gateway: Omron SYSMAC PLCs on Host Link serial lines, served as a Modbus TCP server.\n"
      "A line without a port (or with port = \"sim\") runs the built-in simulator.",
      "hostlink-gateway"};
  std::string path;
  bool check = false, plan = false, verbose = false;
  app.add_option("config", path, "configuration file (TOML)")->required();
  app.add_flag("--check", check, "check the configuration and exit (status 0 when it is valid)");
  app.add_flag("--plan", plan, "print the scan plan, load and worst read wait of every line and exit");
  app.add_flag("-v,--verbose", verbose, "log every driver line and client request");
  app.set_version_flag("--version", "hostlink-gateway " KIV_VERSION);
  CLI11_PARSE(app, argc, argv);

  gw::SetLogVerbose(verbose);
  gw::InstallDriverLog();
  std::string error;
  const gw::KivMainFn entry = gw::LoadDriver(&error);
  if (!entry) {
    std::cerr << "hostlink-gateway: cannot load the driver: " << error << "\n";
    return 2;
  }
  gw::GatewayConfig config;
  std::vector<std::string> errors;
  if (!gw::LoadGatewayConfig(path, entry, &config, &errors)) {
    for (const std::string& e : errors) std::cerr << e << "\n";
    std::cerr << "hostlink-gateway: " << errors.size() << " error(s) in " << path << "\n";
    return 1;
  }
  if (check) {
    std::cout << path << ": valid (" << config.lines.size() << " line(s))\n";
    return 0;
  }
  // Signals are taken by this thread alone, with sigwait: every other
  // thread starts with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  (void)signal(SIGPIPE, SIG_IGN);

  gw::Gateway gateway(std::move(config), entry);
  if (plan) {
    std::cout << gateway.PlanText();
    return 0;
  }
  if (!gateway.Start(&error)) {
    std::cerr << "hostlink-gateway: " << error << "\n";
    gateway.Stop();
    return 2;
  }
  gw::Log(gw::LogLevel::Notice, "hostlink-gateway %s running (%s)", KIV_VERSION, path.c_str());
  gw::NotifyReady("serving " + std::to_string(gateway.config().lines.size()) + " line(s)");
  // The watchdog is fed from this loop: a gateway whose main thread hangs
  // is restarted by systemd.
  const auto ping = gw::WatchdogPingInterval();
  for (;;) {
    int signal_number = 0;
    if (ping.count() > 0) {
      gw::NotifyWatchdog();
      const timespec wait{time_t(ping.count() / 1000), long(ping.count() % 1000) * 1000000L};
      signal_number = sigtimedwait(&signals, nullptr, &wait);
      if (signal_number < 0) continue;
    } else if (sigwait(&signals, &signal_number) != 0) {
      continue;
    }
    if (signal_number == SIGHUP) {
      gw::NotifyReloading();
      gw::Log(gw::LogLevel::Notice, "SIGHUP: reloading %s", path.c_str());
      gw::GatewayConfig next;
      std::vector<std::string> reload_errors;
      if (!gw::LoadGatewayConfig(path, entry, &next, &reload_errors)) {
        for (const std::string& e : reload_errors) gw::Log(gw::LogLevel::Error, "%s", e.c_str());
        gw::Log(gw::LogLevel::Error, "reload refused: %zu error(s) in %s; the running configuration stays",
                reload_errors.size(), path.c_str());
        gateway.CountFailedReload();
      } else if (!gateway.Reload(std::move(next), &error)) {
        gw::Log(gw::LogLevel::Error, "reload: %s", error.c_str());
      } else {
        gw::Log(gw::LogLevel::Notice, "reload: done");
      }
      gw::NotifyReady("serving " + std::to_string(gateway.config().lines.size()) + " line(s)");
      continue;
    }
    gw::Log(gw::LogLevel::Notice, "%s: stopping", strsignal(signal_number));
    break;
  }
  gw::NotifyStopping();
  // A stop waits for the transaction under way on each line; a PLC that
  // keeps a long reply coming could hold that beyond the unit's
  // TimeoutStopSec (30 s), so past kStopBudget the process ends without it.
  std::thread budget([] {
    std::this_thread::sleep_for(gw::kStopBudget);
    gw::Log(gw::LogLevel::Error, "stop: a line is still inside a transaction after %lld s; ending without its result",
            static_cast<long long>(gw::kStopBudget.count()));
    std::_Exit(1);
  });
  budget.detach();
  gateway.Stop();
  return 0;
}

}  // namespace

// What escapes (a thread that cannot start, memory running out) ends the
// gateway with a message and status 2, its lines and services stopped on
// the way out, instead of std::terminate's abort.
int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "hostlink-gateway: " << e.what() << "\n";
  } catch (...) {
    std::cerr << "hostlink-gateway: an unknown exception\n";
  }
  return 2;
}
