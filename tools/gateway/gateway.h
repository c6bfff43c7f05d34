// The gateway as a whole: the configuration, a built-in simulator for each
// line without a port, one scheduler per line, the tag cache, the Modbus
// server and the HTTP listener, started and stopped together, and reloaded
// in place. main() only parses the command line and waits for signals; the
// MQTT publisher attaches here (cache() for values and their changes,
// lines() for writes and counters, modbus() for its counters).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cache.h"
#include "config.h"
#include "driver.h"
#include "http_server.h"
#include "line.h"
#include "metrics.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"

namespace hlsim {
class Simulator;
}

namespace gw {

// Loads and checks a configuration, the tag addresses through the driver.
bool LoadGatewayConfig(const std::string& path, KivMainFn entry, GatewayConfig* config,
                       std::vector<std::string>* errors);
// The same from text (`path` names it in the messages).
bool ParseGatewayConfig(const std::string& text, const std::string& path, KivMainFn entry, GatewayConfig* config,
                        std::vector<std::string>* errors);

class Gateway {
 public:
  Gateway(GatewayConfig config, KivMainFn entry);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts the simulators, the lines, the Modbus server and the HTTP
  // listener.
  bool Start(std::string* error);
  void Stop();

  // Takes a new configuration while running. A line whose table did not
  // change (same position, same text) keeps running with its device, its
  // cache and its built-in simulator; the others are stopped and made
  // anew; a tag they keep (same line, unit and tag names) keeps its id,
  // value and quality, and the tags they drop are freed. With the same
  // [modbus] settings the server stays and its
  // clients stay connected; only the routing changes. Returns false (with
  // the reason) when a new listener could not be started; what could be
  // applied is kept. Call from the thread that called Start().
  bool Reload(GatewayConfig next, std::string* error);
  // A reload that never reached Reload (the new file had errors).
  void CountFailedReload() { ++reload_failures_; }

  // The configuration in force (the thread that called Start() only).
  const GatewayConfig& config() const { return *config_; }
  TagCache& cache() { return cache_; }
  // The lines in force; after a Reload, ask again.
  std::vector<LineScheduler*> lines();
  ModbusServer* modbus() { return modbus_.get(); }
  // Null without [mqtt]; made anew by a Reload that changes the lines or
  // [mqtt] (ask again after one).
  MqttPublisher* mqtt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return mqtt_.get();
  }
  // The built-in simulator of a line (null for a line with a port).
  hlsim::Simulator* simulator(size_t line);
  // The scan plan of every line as text, with its wire time against one
  // read per tag.
  std::string PlanText() const;
  // For /metrics and /status, from any thread.
  GatewaySnapshot Snapshot();
  int http_port() const { return http_ ? http_->port() : 0; }

 private:
  std::shared_ptr<hlsim::Simulator> MakeSimulator(const LineConfig& line);
  std::shared_ptr<LineScheduler> MakeLine(size_t index, const std::shared_ptr<hlsim::Simulator>& sim);
  bool StartSimulator(hlsim::Simulator* sim, const LineConfig& line, std::string* error);
  bool StartModbus(std::string* error);
  bool StartHttp(std::string* error);
  bool StartMqtt(std::string* error);
  void StopMqtt();

  std::shared_ptr<const GatewayConfig> config_;
  KivMainFn entry_;
  TagCache cache_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::mutex mutex_;  // guards lines_, simulators_, modbus_ against Snapshot()
  std::vector<std::shared_ptr<hlsim::Simulator>> simulators_;
  std::vector<std::shared_ptr<LineScheduler>> lines_;
  std::shared_ptr<ModbusServer> modbus_;
  std::unique_ptr<HttpServer> http_;
  std::atomic<uint64_t> reloads_{0}, reload_failures_{0};
  // MQTT: started after the lines, stopped before them (its writes' answers
  // come from the lines' threads until they stop), and made anew on a
  // Reload so that it never holds a line that is gone.
  std::shared_ptr<MqttPublisher> mqtt_;  // guarded by mutex_ like modbus_
};

}  // namespace gw
