// The gateway's configuration: one TOML file (see hostlink-gateway.toml
// beside this file for every key with its default).
//
// LoadConfig checks everything that can be checked without a PLC: types,
// ranges, unique names and Modbus unit ids, overlapping Modbus ranges, and
// (through the driver's own parser, when a parser is given) every tag's
// address text. Each problem is reported as "FILE:LINE:COLUMN: message";
// the gateway refuses to start on any of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "area.h"
#include "driver_host.h"
#include "kivhnom/kivhnom.h"
#include "mqtt_config.h"
#include "serial_line.h"
#include "sparkplug_config.h"
#include "tag_registers.h"
#include "value_type.h"

namespace gw {

struct SourcePosition {
  int line = 0;
  int column = 0;
};

// A value the gateway scans (and publishes): a driver address text.
struct TagConfig {
  std::string name;       // unique within its unit; defaults to the address text
  std::string address;    // driver address text; its unit must be the unit's
  int count = 1;          // elements (a block when > 1)
  int period_ms = 1000;   // scan period
  bool writable = false;  // may be written by MQTT "set" and its Modbus registers (raw map writes follow the map)
  std::optional<ValueType> stated;  // `type`: the address's type stated (int16 on a word, uint32 on a long)
  Engineering eng;                  // `scale`, `offset`, `unit`, `min`, `max`
  // `modbus_table`, `modbus_address`, `modbus_type`, `word_order`: its
  // registers on the unit's Modbus tables (tag_registers.h), if placed.
  std::optional<TagPlacement> modbus;
  SourcePosition where;
  // Filled by the loader through the driver's parser:
  PlcAddress parsed{};
  int32_t gate_type = 0;
  // As the driver decodes it, the stated type applied (no parser: uint16).
  ValueType raw_type = ValueType::UInt16;
  // As every interface shows it: raw_type, or Double when scaled.
  ValueType type() const { return eng.scaled() ? ValueType::Double : raw_type; }
};

enum class ModbusTable { Coils, DiscreteInputs, HoldingRegisters, InputRegisters };
const char* TableName(ModbusTable table);

// Modbus addresses [start, start+count) of one table onto PLC words (or
// the bits of words, 16 per word, for coils and discrete inputs) from
// `word` of `area`.
struct MapEntry {
  ModbusTable table = ModbusTable::HoldingRegisters;
  int start = 0;
  int count = 0;
  Area area = Area::DM;
  int word = 0;
  bool read_only = false;  // also true for input registers and discrete inputs
  SourcePosition where;
};

struct UnitConfig {
  int id = 0;            // Host Link unit number 0..99
  std::string name;      // defaults to "unit<id>"
  int modbus_unit = -1;  // Modbus unit id 1..247; defaults to id + 1
  int float_format = KIV_FLOAT_BCD;
  bool read_only = false;          // no write reaches this PLC
  bool allow_mode_writes = false;  // status (mode) gates may be written
  std::vector<Area> read_only_areas;
  std::vector<TagConfig> tags;
  std::vector<MapEntry> map;  // empty: holding registers 0..9999 = DM 0..9999
  SourcePosition where;
};

struct LineConfig {
  std::string name;
  std::string port;          // "" or "sim": the built-in simulator
  hltools::SerialLine line;  // 9600 7E2 unless configured
  int reply_timeout_ms = 1000;
  int frame_gap_ms = 0;
  int turnaround_ms = 2;         // the PLC's reply delay, for the planner's costs
  int load_target_percent = 70;  // --plan warns when the scans keep the line busier
  int channel = -1;              // driver channel number; defaults to the line's index
  int backoff_min_ms = 1000;     // a silent unit is skipped this long at first,
  int backoff_max_ms = 30000;    // doubling up to this
  bool sim_pace = true;          // built-in simulator sends at the line's rate
  std::string sim_state;         // built-in simulator: memory to load (hostlink-sim's
                                 // state file; relative to the configuration's folder)
  std::string sim_mode = "run";  // built-in simulator: the units' mode at start
  double learn_share = 0.5;      // learned scans join while the whole scan plan stays within this share (learn.h)
  std::vector<UnitConfig> units;
  SourcePosition where;
  // The line's table as written (normalised TOML, no positions): a reload
  // keeps a line whose text did not change.
  std::string source;
  bool simulated() const { return port.empty() || port == "sim"; }
};

struct ServerConfig {
  std::string listen = "127.0.0.1";  // loopback unless configured otherwise
  int port = 502;                    // 0: any free port (logged)
  int max_connections = 32;
  std::vector<std::string> allow{"127.0.0.0/8", "::1/128"};  // client networks
  int cache_age_ms = 2000;                                   // scanned values younger than this answer reads
  int request_timeout_ms = 10000;                            // a client request waits this long for its line
  int idle_timeout_s = 300;                                  // a connection without a request is closed (0: never)
  bool enabled = true;
  bool operator==(const ServerConfig&) const = default;
};

// The HTTP listener for /metrics and /status: on when the file has an
// [http] section (unless it says enabled = false).
struct HttpConfig {
  bool enabled = false;
  std::string listen = "127.0.0.1";                          // loopback unless configured otherwise
  int port = 9502;                                           // 0: any free port (logged)
  std::vector<std::string> allow{"127.0.0.0/8", "::1/128"};  // client networks answered
  bool writes = false;                                       // the page may write writable tags
  bool operator==(const HttpConfig&) const = default;
};

struct GatewayConfig {
  std::string path;
  std::string name = "gateway";  // this gateway's name (MQTT topics, logs)
  ServerConfig modbus;
  MqttConfig mqtt;            // [mqtt]: the publisher (mqtt_publisher.h)
  SparkplugConfig sparkplug;  // [sparkplug]: the edge node (sparkplug_node.h)
  HttpConfig http;
  std::vector<LineConfig> lines;
};

// Checks an address text through the driver: fills parsed and gate_type,
// or returns the driver's message. gate_type -1 asks for the natural type.
using AddressParser = std::function<bool(const std::string& text, int count, PlcAddress* parsed, int32_t* gate_type,
                                         std::string* message)>;

// Parses text (from `path`, for messages). Returns true when there were no
// errors; otherwise *out holds one "path:line:column: message" per error.
bool ParseConfig(const std::string& text, const std::string& path, const AddressParser& parser, GatewayConfig* config,
                 std::vector<std::string>* out);
bool LoadConfig(const std::string& path, const AddressParser& parser, GatewayConfig* config,
                std::vector<std::string>* errors);

// The same with every tag address checked by the driver behind `entry`
// (config_load.cpp): what the gateway loads at start and on a reload.
bool LoadGatewayConfig(const std::string& path, hltools::KivMainFn entry, GatewayConfig* config,
                       std::vector<std::string>* errors);
bool ParseGatewayConfig(const std::string& text, const std::string& path, hltools::KivMainFn entry,
                        GatewayConfig* config, std::vector<std::string>* errors);

}  // namespace gw
