// /metrics and /status from a snapshot made by hand: the formatting reads
// only the copies it is given (no gateway, no line, no clock).
#include "metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace gw {
namespace {

using std::chrono::seconds;

TagSnapshot Tag(size_t id, const std::string& line, int line_index, const std::string& name, Quality quality,
                bool retired = false) {
  TagSnapshot t;
  t.info.id = id;
  t.info.line = line;
  t.info.line_index = line_index;
  t.info.unit = "u";
  t.info.name = name;
  t.info.retired = retired;
  t.value.quality = quality;
  t.value.numbers = {double(id)};
  return t;
}

GatewaySnapshot Sample() {
  GatewaySnapshot s;
  s.name = "gw";
  s.version = "1.2.3";
  s.steady_now = std::chrono::steady_clock::time_point() + seconds(100);
  s.now = std::chrono::system_clock::time_point() + seconds(1000);
  s.started = s.now - seconds(50);
  LineSnapshot a;
  a.name = "a";
  a.index = 0;
  a.port = "sim";
  a.counters.created = s.steady_now - seconds(10);
  a.counters.busy_us = 2'000'000;
  a.counters.transaction_ms_buckets[0] = 1;                             // <= 5 ms
  a.counters.transaction_ms_buckets[1] = 2;                             // <= 10 ms
  a.counters.transaction_ms_buckets[kTransactionBucketsMs.size()] = 3;  // above the last bound
  a.counters.transaction_us_sum = 1'500'000;
  a.units = {{0, "u", 1, false}, {1, "v", 2, true}};
  LineSnapshot b;
  b.name = "b\"x";
  b.index = 1;
  b.counters.created = s.steady_now - seconds(10);
  s.lines = {a, b};
  s.tags = {Tag(0, "a", 0, "t0", Quality::Good), Tag(1, "a", 0, "t1", Quality::Stale),
            Tag(2, "a", 0, "old", Quality::Good, true), Tag(3, "b\"x", 1, "t3", Quality::Failed)};
  s.tags[0].value.read_time = s.now - seconds(2);
  s.mqtt = MqttSnapshot{};
  s.mqtt->counters.connected = true;
  s.mqtt->counters.connects = 4;
  return s;
}

// The value of the sample whose text before the value is exactly `sample`.
std::optional<double> Value(const std::string& text, const std::string& sample) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  return std::nullopt;
}

TEST(Metrics, SamplesComeFromTheSnapshotsCopies) {
  const std::string text = RenderMetrics(Sample());
  struct Row {
    const char* sample;
    double value;
  };
  const Row rows[] = {
      {R"(hostlink_gateway_transaction_seconds_bucket{line="a",le="0.005"})", 1},
      {R"(hostlink_gateway_transaction_seconds_bucket{line="a",le="0.01"})", 3},
      {R"(hostlink_gateway_transaction_seconds_bucket{line="a",le="5"})", 3},
      {R"(hostlink_gateway_transaction_seconds_bucket{line="a",le="+Inf"})", 6},
      {R"(hostlink_gateway_transaction_seconds_count{line="a"})", 6},
      {R"(hostlink_gateway_transaction_seconds_sum{line="a"})", 1.5},
      {R"(hostlink_gateway_line_busy_fraction{line="a"})", 0.2},
      {R"(hostlink_gateway_tags{line="a",quality="good"})", 1},  // the retired tag is not counted
      {R"(hostlink_gateway_tags{line="a",quality="stale"})", 1},
      {R"(hostlink_gateway_tags{line="b\"x",quality="failed"})", 1},
      {R"(hostlink_gateway_tags{line="b\"x",quality="good"})", 0},
      {R"(hostlink_gateway_tag_age_seconds{line="a",unit="u",tag="t0"})", 2},
      {R"(hostlink_gateway_mqtt_connected)", 1},
      {R"(hostlink_gateway_mqtt_connects_total)", 4},
      {R"(hostlink_gateway_start_time_seconds)", 950},
  };
  for (const Row& row : rows) {
    const auto value = Value(text, row.sample);
    ASSERT_TRUE(value.has_value()) << row.sample << "\n" << text;
    EXPECT_NEAR(*value, row.value, 1e-9) << row.sample;
  }
  EXPECT_EQ(text.find("hostlink_gateway_modbus_"), std::string::npos) << "no Modbus server, no Modbus families";
  EXPECT_EQ(text.find("tag=\"old\""), std::string::npos) << "a retired tag has no age";
  EXPECT_EQ(text.find("tag=\"t1\""), std::string::npos) << "a tag never read has no age";
}

TEST(Metrics, StatusShowsLinesUnitsAndLiveTagsOnly) {
  GatewaySnapshot s = Sample();
  s.modbus = ModbusSnapshot{1502, {}};
  s.modbus->counters.requests = 9;
  const auto doc = nlohmann::json::parse(RenderStatus(s));
  ASSERT_EQ(doc["lines"].size(), 2u);
  const auto& a = doc["lines"][0];
  EXPECT_EQ(a["name"], "a");
  EXPECT_EQ(a["units"][1]["demoted"], true);
  EXPECT_EQ(a["units"][1]["modbus_unit"], 2);
  ASSERT_EQ(a["tags"].size(), 2u);
  EXPECT_EQ(a["tags"][0]["name"], "t0");
  EXPECT_NEAR(a["tags"][0]["age_s"].get<double>(), 2, 1e-9);
  EXPECT_EQ(a["tags"][1]["quality"], "stale");
  EXPECT_EQ(doc["lines"][1]["tags"][0]["name"], "t3");
  EXPECT_EQ(doc["modbus"]["port"], 1502);
  EXPECT_EQ(doc["modbus"]["requests"], 9);
  EXPECT_NEAR(doc["uptime_s"].get<double>(), 50, 1e-9);
  EXPECT_EQ(doc["mqtt"]["connected"], true);
  EXPECT_EQ(doc["mqtt"]["connects"], 4);
  EXPECT_EQ(doc["healthy"], false) << "line b has no unit that answers (it has none)";
}

// One line "a" with units u and v, the Modbus server and the HTTP listener.
GatewaySnapshot Plant() {
  GatewaySnapshot s;
  s.name = "gw";
  s.version = "1";
  LineSnapshot a;
  a.name = "a";
  a.units = {{0, "u", 1, false}, {1, "v", 2, false}};
  s.lines = {a};
  s.modbus = ModbusSnapshot{502, {}};
  s.http = HttpSnapshot{9502, 0};
  return s;
}

// Situations of the plant and lines of /metrics each must show (and must
// not), written as a scrape reads them.
TEST(Metrics, SituationsShowAsTheseLines) {
  struct Case {
    const char* situation;
    std::function<void(GatewaySnapshot&)> make;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"a demoted unit",
       [](GatewaySnapshot& s) {
         LineSnapshot& a = s.lines[0];
         a.units[1].demoted = true;
         a.counters.demoted_units = 1;
         a.counters.demotions = 1;
         a.counters.failed_no_answer = 3;
         s.modbus->counters.exceptions = 2;
         s.modbus->counters.exceptions_by_code[0x0B] = 2;
       },
       {R"(hostlink_gateway_unit_up{line="a",unit="u"} 1)", R"(hostlink_gateway_unit_up{line="a",unit="v"} 0)",
        R"(hostlink_gateway_demoted_units{line="a"} 1)", R"(hostlink_gateway_demotions_total{line="a"} 1)",
        R"(hostlink_gateway_failures_total{line="a",kind="no_answer"} 3)",
        R"(hostlink_gateway_modbus_exceptions_total{code="0B"} 2)",
        R"(hostlink_gateway_modbus_exceptions_total{code="02"} 0)", R"(hostlink_gateway_device_lost{line="a"} 0)"},
       {}},
      {"a lost device",
       [](GatewaySnapshot& s) {
         s.lines[0].counters.device_lost = true;
         s.lines[0].counters.device_losses = 1;
         s.modbus->counters.exceptions_by_code[0x0A] = 5;
       },
       {R"(hostlink_gateway_device_lost{line="a"} 1)", R"(hostlink_gateway_device_losses_total{line="a"} 1)",
        R"(hostlink_gateway_unit_up{line="a",unit="u"} 0)", R"(hostlink_gateway_unit_up{line="a",unit="v"} 0)",
        R"(hostlink_gateway_modbus_exceptions_total{code="0A"} 5)"},
       {}},
      {"a refused client",
       [](GatewaySnapshot& s) {
         s.modbus->counters.connections_refused = 1;
         s.http->refused = 4;
       },
       {"hostlink_gateway_modbus_connections_refused_total 1", "hostlink_gateway_http_requests_refused_total 4",
        R"(hostlink_gateway_unit_up{line="a",unit="u"} 1)"},
       {}},
      {"an exception code the server does not use shows once counted, others stay hidden",
       [](GatewaySnapshot& s) { s.modbus->counters.exceptions_by_code[0x06] = 1; },
       {R"(hostlink_gateway_modbus_exceptions_total{code="06"} 1)",
        R"(hostlink_gateway_modbus_exceptions_total{code="01"} 0)"},
       {R"(code="05")", R"(code="00")"}},
      {"counts past 10^9 and 2^53 keep every digit",
       [](GatewaySnapshot& s) {
         s.lines[0].counters.transactions = 1'000'000'001;
         s.modbus->counters.requests = 9'007'199'254'740'993;
       },
       {R"(hostlink_gateway_transactions_total{line="a"} 1000000001)",
        "hostlink_gateway_modbus_requests_total 9007199254740993"},
       {}},
      {"times keep their milliseconds; process figures as measured",
       [](GatewaySnapshot& s) {
         s.started = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'765'588'091'123));
         s.process = ProcessSnapshot{12.25, 123'456'789, 987'654'321, 17, 1024, 1'765'588'090.5};
       },
       {"hostlink_gateway_start_time_seconds 1765588091.123", "process_cpu_seconds_total 12.25",
        "process_resident_memory_bytes 123456789", "process_virtual_memory_bytes 987654321", "process_open_fds 17",
        "process_max_fds 1024", "process_start_time_seconds 1765588090.5", "# TYPE process_cpu_seconds_total counter"},
       {}},
      {"no process figures, no HTTP listener: no such families",
       [](GatewaySnapshot& s) { s.http.reset(); },
       {},
       {"process_", "hostlink_gateway_http_"}},
  };
  for (const Case& c : cases) {
    GatewaySnapshot s = Plant();
    c.make(s);
    const std::string text = RenderMetrics(s);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const std::string& want : c.present)
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
          << c.situation << ": no line\n  " << want << "\nin\n"
          << text;
    for (const std::string& unwanted : c.absent)
      EXPECT_EQ(text.find(unwanted), std::string::npos) << c.situation << ": " << unwanted;
  }
}

// /healthz: healthy while every line has its device and a unit that answers.
TEST(Health, EveryLineNeedsItsDeviceAndOneAnsweringUnit) {
  struct Case {
    const char* situation;
    std::function<void(GatewaySnapshot&)> make;
    bool healthy;
    const char* text;
  };
  const Case cases[] = {
      {"all well", [](GatewaySnapshot&) {}, true, "ok\n"},
      {"one of two units demoted", [](GatewaySnapshot& s) { s.lines[0].units[0].demoted = true; }, true, "ok\n"},
      {"every unit demoted",
       [](GatewaySnapshot& s) {
         for (auto& unit : s.lines[0].units) unit.demoted = true;
       },
       false, "line a: no unit answers\n"},
      {"the device lost", [](GatewaySnapshot& s) { s.lines[0].counters.device_lost = true; }, false,
       "line a: serial device lost\n"},
      {"a second line lost, the first well",
       [](GatewaySnapshot& s) {
         LineSnapshot b = s.lines[0];
         b.name = "b";
         b.counters.device_lost = true;
         s.lines.push_back(b);
       },
       false, "line b: serial device lost\n"},
  };
  for (const Case& c : cases) {
    GatewaySnapshot s = Plant();
    c.make(s);
    const Health health = CheckHealth(s);
    EXPECT_EQ(health.healthy, c.healthy) << c.situation;
    EXPECT_EQ(health.text, c.text) << c.situation;
  }
}

}  // namespace
}  // namespace gw
