// The gateway as a whole: the configuration, a built-in simulator for each
// line without a port, one scheduler per line, the tag cache and the Modbus
// server, started and stopped together. main() only parses the command
// line and waits for signals; the MQTT publisher, the HTTP listener and the
// service glue attach here (cache() for values and their changes, lines()
// for writes and counters, modbus() for its counters).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cache.h"
#include "config.h"
#include "driver.h"
#include "line.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"

namespace hlsim {
class Simulator;
}

namespace gw {

// Loads and checks a configuration, the tag addresses through the driver.
bool LoadGatewayConfig(const std::string& path, KivMainFn entry, GatewayConfig* config,
                       std::vector<std::string>* errors);

class Gateway {
 public:
  Gateway(GatewayConfig config, KivMainFn entry);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Starts the simulators, the lines and the Modbus server.
  bool Start(std::string* error);
  void Stop();

  const GatewayConfig& config() const { return config_; }
  TagCache& cache() { return cache_; }
  std::vector<LineScheduler*> lines();
  ModbusServer* modbus() { return modbus_.get(); }
  MqttPublisher* mqtt() { return mqtt_.get(); }  // null without [mqtt]
  // The built-in simulator of a line (null for a line with a port).
  hlsim::Simulator* simulator(size_t line);
  // The scan plan of every line as text, with its wire time against one
  // read per tag.
  std::string PlanText() const;

 private:
  GatewayConfig config_;
  KivMainFn entry_;
  TagCache cache_;
  std::vector<std::unique_ptr<hlsim::Simulator>> simulators_;
  std::vector<std::unique_ptr<LineScheduler>> lines_;
  std::unique_ptr<ModbusServer> modbus_;
  // MQTT: started after the lines, stopped before them (its writes' answers
  // come from the lines' threads until they stop).
  std::unique_ptr<MqttPublisher> mqtt_;
};

}  // namespace gw
