// The gateway's state as monitoring reads it: the Prometheus text format
// for /metrics and a JSON document for /status. Pure formatting over a
// snapshot of copies (counters, unit states, tag values) taken at one
// moment; nothing live is read here.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache.h"
#include "counters.h"

namespace gw {

struct UnitSnapshot {
  int id = 0;
  std::string name;
  int modbus_unit = 0;
  bool demoted = false;
  int mode = -1;               // status word bits 9-8 when last read; -1 not known
  std::string reason{};        // why it is demoted
  int64_t next_probe_ms = -1;  // until its next probe, while demoted
  std::string last_error{};    // the driver's reason for its last failed transaction
  std::chrono::system_clock::time_point last_error_time{};
};

struct LineSnapshot {
  std::string name;
  int index = 0;
  std::string port;  // "sim" for the built-in simulator
  int baud = 0;
  LineCounts counters;
  std::vector<UnitSnapshot> units;
  double recent_busy = -1;  // the busy fraction lately, where someone measured it (the page)
};

struct TagSnapshot {
  TagInfo info;
  TagValue value;
};

struct ModbusSnapshot {
  int port = 0;
  ServerCounts counters;
};

struct MqttSnapshot {
  MqttCounts counters;  // a new publisher (a reload that changed [mqtt]) starts from 0
  std::string client_id;
};

struct SparkplugSnapshot {
  SparkplugCounts counters;  // a new edge node (a reload that changed [sparkplug]) starts from 0
  std::string client_id;
  std::string edge_node;        // <group_id>/<edge_node_id>
  std::string primary_host_id;  // empty: none
};

struct HttpSnapshot {
  int port = 0;
  uint64_t refused = 0;  // requests from clients outside [http] allow
};

// The process as the Prometheus client libraries describe it (process_*).
struct ProcessSnapshot {
  double cpu_seconds = 0;  // user and system
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;
  double start_time_seconds = 0;  // since the epoch
};

struct GatewaySnapshot {
  std::string name;
  std::string version;
  std::chrono::system_clock::time_point started{};
  std::chrono::system_clock::time_point now{};         // when the snapshot was taken
  std::chrono::steady_clock::time_point steady_now{};  // the same, for the lines' busy fractions
  std::vector<LineSnapshot> lines;
  std::vector<TagSnapshot> tags;               // every tag with a value, retired ones included
  std::optional<ModbusSnapshot> modbus;        // none when Modbus is disabled
  std::optional<MqttSnapshot> mqtt;            // none without [mqtt]
  std::optional<SparkplugSnapshot> sparkplug;  // none without [sparkplug]
  std::optional<HttpSnapshot> http;            // none without [http]
  std::optional<ProcessSnapshot> process;
  uint64_t reloads = 0;
  uint64_t reload_failures = 0;
};

std::string RenderMetrics(const GatewaySnapshot& snapshot);
std::string RenderStatus(const GatewaySnapshot& snapshot);

// /healthz: healthy while every line has its serial device and at least one
// of its units answers (is not demoted). The gateway process answering at
// all is what "up" means; healthy says its PLCs are reachable. The text
// says "ok", or one reason a line.
struct Health {
  bool healthy = true;
  std::string text;
};
Health CheckHealth(const GatewaySnapshot& snapshot);

// The process figures of this process, from /proc (the one part here that
// reads the system; nullopt where /proc is not there).
std::optional<ProcessSnapshot> ReadProcess();

// A label value with the three escapes of the text format (\\, \", \n).
std::string EscapeLabel(const std::string& value);

}  // namespace gw
