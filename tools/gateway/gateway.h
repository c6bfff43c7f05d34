// The gateway as a whole: the configuration, a built-in simulator for each
// line without a port, one scheduler per line, the tag cache, and its
// services (the Modbus server, the MQTT publisher, the HTTP listener: one
// list, gateway_service.h), started and stopped together and reloaded in
// place. main() only parses the command line and waits for signals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "driver.h"
#include "gateway_service.h"
#include "line.h"
#include "metrics.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"

namespace hlsim {
class Simulator;
}

namespace gw {

// The longest a stop waits for the transactions under way, well inside
// the unit's TimeoutStopSec (hostlink-gateway.service).
inline constexpr std::chrono::seconds kStopBudget{20};

class Gateway {
 public:
  Gateway(GatewayConfig config, KivMainFn entry);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts the simulators, the lines, then each service in list order.
  bool Start(std::string* error);
  // Stops the services in reverse order (MQTT says "offline" while the
  // lines still run), then the lines and the simulators.
  void Stop();

  // Takes a new configuration while running. A line whose table did not
  // change (same position, same text) keeps running with its device, its
  // cache and its built-in simulator; the others are stopped and made
  // anew; a tag they keep (same line, unit and tag names) keeps its id,
  // value and quality, and the tags they drop are freed. Then each service
  // is offered the new configuration and lines: one whose own settings are
  // unchanged takes them in place (Modbus clients stay connected, the MQTT
  // session stays), the others are made anew. Returns false (with the
  // reason) when a new service could not be started; what could be applied
  // is kept. Call from the thread that called Start().
  bool Reload(GatewayConfig next, std::string* error);
  // A reload that never reached Reload (the new file had errors).
  void CountFailedReload() { ++reload_failures_; }

  // The configuration in force (the thread that called Start() only).
  const GatewayConfig& config() const { return *config_; }
  TagCache& cache() { return cache_; }
  // The lines in force; after a Reload, ask again.
  std::vector<LineScheduler*> lines();
  // Null when disabled; after a Reload, ask again.
  ModbusServer* modbus();
  MqttPublisher* mqtt();
  // The built-in simulator of a line (null for a line with a port).
  hlsim::Simulator* simulator(size_t line);
  // The scan plan of every line as text: its reads, its load (busy
  // fraction) against one read per tag, the worst wait of a client's read,
  // and a warning when the load passes the line's target or 100 %.
  std::string PlanText() const;
  // Copies of every counter and value for /metrics and /status, from any
  // thread.
  GatewaySnapshot Snapshot();
  int http_port();

 private:
  std::shared_ptr<hlsim::Simulator> MakeSimulator(const LineConfig& line, const std::shared_ptr<WireRing>& wire);
  std::shared_ptr<LineScheduler> MakeLine(size_t index, const std::shared_ptr<hlsim::Simulator>& sim,
                                          std::shared_ptr<WireRing> wire);
  bool StartSimulator(hlsim::Simulator* sim, const LineConfig& line, std::string* error);
  ServiceContext Context();
  // Makes and starts the service of kServices[index] when the
  // configuration in force enables it.
  bool StartService(size_t index, std::string* error);
  std::shared_ptr<Service> ServiceAt(size_t index);

  std::shared_ptr<const GatewayConfig> config_;
  KivMainFn entry_;
  TagCache cache_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::mutex mutex_;  // guards config_ (for other threads), lines_, simulators_, services_ against Snapshot()
  std::vector<std::shared_ptr<hlsim::Simulator>> simulators_;
  std::vector<std::shared_ptr<LineScheduler>> lines_;
  // One per entry of kServices (gateway.cpp), null when that one is
  // disabled. Services hold the lines they serve (shared), so a line
  // retired by a reload lives until the last request on it is answered.
  std::vector<std::shared_ptr<Service>> services_;
  std::atomic<uint64_t> reloads_{0}, reload_failures_{0};

  // Looks for overdue tags every kOverdueLook, off the lines' threads (a
  // line inside a long transaction cannot see its own tags age).
  void WatchOverdue();
  std::thread watch_;
  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;  // guarded by watch_mutex_
};

}  // namespace gw
