// /metrics and /status from a snapshot made by hand: the formatting reads
// only the copies it is given (no gateway, no line, no clock).
#include "metrics.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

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
}

}  // namespace
}  // namespace gw
