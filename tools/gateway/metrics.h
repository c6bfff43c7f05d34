// The gateway's state as monitoring reads it: the Prometheus text format
// for /metrics and a JSON document for /status. Pure formatting over a
// snapshot; the counters are read once each, without holding the lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cache.h"
#include "line.h"
#include "modbus_server.h"
#include "mqtt_publisher.h"

namespace gw {

struct GatewaySnapshot {
  std::string name;
  std::string version;
  std::chrono::system_clock::time_point started{};
  std::vector<std::shared_ptr<LineScheduler>> lines;
  std::shared_ptr<ModbusServer> modbus;  // null when Modbus is disabled
  std::shared_ptr<MqttPublisher> mqtt;   // null without [mqtt]; a new one (counters from 0) after some reloads
  const TagCache* cache = nullptr;
  uint64_t reloads = 0;
  uint64_t reload_failures = 0;
};

std::string RenderMetrics(const GatewaySnapshot& snapshot);
std::string RenderStatus(const GatewaySnapshot& snapshot);

// A label value with the three escapes of the text format (\\, \", \n).
std::string EscapeLabel(const std::string& value);

}  // namespace gw
