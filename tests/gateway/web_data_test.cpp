// The commissioning page's data: the overview document from a snapshot
// made by hand, the trends' bounds and decimation, the wire's ring.
#include "web_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace gw {
namespace {

using nlohmann::json;
using std::chrono::seconds;

GatewaySnapshot Sample() {
  GatewaySnapshot s;
  s.name = "gw";
  s.steady_now = std::chrono::steady_clock::time_point() + seconds(100);
  s.now = std::chrono::system_clock::time_point() + seconds(1000);
  LineSnapshot line;
  line.name = "west";
  line.index = 0;
  line.counters.created = s.steady_now - seconds(10);
  line.counters.busy_us = 2'500'000;
  line.counters.scan_lag_ms = 7;
  UnitSnapshot press{.id = 0, .name = "press", .modbus_unit = 1, .mode = 2};
  UnitSnapshot oven{.id = 1,
                    .name = "oven",
                    .modbus_unit = 2,
                    .demoted = true,
                    .mode = -1,
                    .reason = "does not answer: no reply",
                    .next_probe_ms = 1500,
                    .last_error = "no reply",
                    .last_error_time = s.now - seconds(3)};
  line.units = {press, oven};
  s.lines = {line};
  TagSnapshot good;
  good.info.id = 4;
  good.info.unit = "press";
  good.info.name = "pressure";
  good.info.eng.unit = "bar";
  good.info.writable = true;
  good.value = {{1.5, std::numeric_limits<double>::quiet_NaN()}, "", Quality::Good, "", s.now - seconds(2), 1};
  TagSnapshot stale;
  stale.info.id = 5;
  stale.info.unit = "oven";
  stale.info.name = "zone";
  stale.value = {{200}, "", Quality::Stale, "unit does not answer", s.now - seconds(30), 1};
  TagSnapshot never;
  never.info.id = 6;
  never.info.name = "never";
  TagSnapshot text;
  text.info.id = 7;
  text.info.name = "label";
  text.info.text = true;
  text.value = {{}, "AB", Quality::Good, "", s.now, 1};
  TagSnapshot retired = good;
  retired.info.id = 8;
  retired.info.retired = true;
  TagSnapshot other_line = good;
  other_line.info.id = 9;
  other_line.info.line_index = 1;
  s.tags = {good, stale, never, text, retired, other_line};
  return s;
}

TEST(WebOverview, ShowsUnitsHealthAndTagsOfEachLine) {
  const json doc = json::parse(RenderOverview(Sample(), true));
  EXPECT_EQ(doc["writes"], true);
  const json& line = doc["lines"][0];
  EXPECT_EQ(line["device"], "open");
  EXPECT_DOUBLE_EQ(line["utilisation"].get<double>(), 0.25);
  EXPECT_EQ(line["scan_lag_ms"], 7);

  const json& press = line["units"][0];
  EXPECT_EQ(press["mode"], "RUN");
  EXPECT_EQ(press["health"], "online");
  EXPECT_FALSE(press.contains("reason"));
  const json& oven = line["units"][1];
  EXPECT_EQ(oven["mode"], "unknown");
  EXPECT_EQ(oven["health"], "demoted");
  EXPECT_EQ(oven["reason"], "does not answer: no reply");
  EXPECT_DOUBLE_EQ(oven["next_probe_s"].get<double>(), 1.5);
  EXPECT_EQ(oven["last_error"], "no reply");
  EXPECT_DOUBLE_EQ(oven["last_error_age_s"].get<double>(), 3);

  // The line's own tags, retired ones left out.
  const json& tags = line["tags"];
  ASSERT_EQ(tags.size(), 4u);
  EXPECT_EQ(tags[0]["id"], 4);
  EXPECT_EQ(tags[0]["eng_unit"], "bar");
  EXPECT_EQ(tags[0]["values"], json::parse("[1.5, null]"));  // a value JSON cannot carry is null
  EXPECT_DOUBLE_EQ(tags[0]["age_s"].get<double>(), 2);
  EXPECT_EQ(tags[0]["writable"], true);
  EXPECT_FALSE(tags[0].contains("reason"));
  EXPECT_EQ(tags[1]["quality"], "stale");
  EXPECT_EQ(tags[1]["reason"], "unit does not answer");
  EXPECT_EQ(tags[2]["reason"], "not read yet");
  EXPECT_FALSE(tags[2].contains("age_s"));
  EXPECT_EQ(tags[3]["numeric"], false);
  EXPECT_EQ(tags[3]["text"], "AB");
}

TEST(WebOverview, ModeNames) {
  const struct {
    int mode;
    const char* name;
  } cases[] = {{0, "PROGRAM"}, {2, "RUN"}, {3, "MONITOR"}, {-1, "unknown"}, {1, "unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(ModeName(c.mode), c.name) << c.mode;
}

TEST(WebOverview, RecentBusyOverTheLastSpan) {
  using std::chrono::milliseconds;
  const auto t0 = std::chrono::steady_clock::time_point() + seconds(1000);
  const auto line = t0 - seconds(500), other_line = t0 - seconds(1);
  const struct {
    const char* name;
    std::vector<BusySample> samples;  // the last is `now`
    double expected;
  } cases[] = {
      {"one sample: not known", {{line, t0, 100}}, -1},
      {"two samples: the fraction between them", {{line, t0, 0}, {line, t0 + seconds(2), 500'000}}, 0.25},
      {"the base is the last sample at or before the span's start",
       {{line, t0, 0},
        {line, t0 + seconds(5), 0},
        {line, t0 + seconds(11), 1'000'000},
        {line, t0 + seconds(16), 6'000'000}},
       6.0 / 11},
      {"a line made anew starts over", {{line, t0, 0}, {other_line, t0 + seconds(1), 200}}, -1},
      {"a base more than two spans old is dropped", {{line, t0, 0}, {line, t0 + seconds(25), 5'000'000}}, -1},
      {"never above 1", {{line, t0, 0}, {line, t0 + milliseconds(100), 900'000}}, 1},
  };
  for (const auto& c : cases) {
    std::deque<BusySample> window;
    double got = 0;
    for (const BusySample& sample : c.samples) got = RecentBusy(&window, sample, seconds(10));
    EXPECT_DOUBLE_EQ(got, c.expected) << c.name;
  }
}

TrendPoint P(int64_t t, double v) { return {t, v, false}; }
TrendPoint Gap(int64_t t) { return {t, 0, true}; }

TEST(WebTrends, DecimateKeepsExtremesAndGaps) {
  // 40 points over [0, 4000), a ramp every 100 ms, with a spike at 1500 and
  // a gap at 2500; four buckets of 1000 ms.
  std::vector<TrendPoint> dense;
  for (int64_t t = 0; t < 4000; t += 100) {
    if (t == 2500) dense.push_back(Gap(t));
    else dense.push_back(P(t, t == 1500 ? 99 : double(t) / 1000));
  }
  const struct {
    const char* name;
    std::vector<TrendPoint> points;
    size_t buckets;
    std::vector<TrendPoint> expected;
  } cases[] = {
      {"few points stay as they are", {P(0, 1), Gap(10), P(20, 2)}, 4, {P(0, 1), Gap(10), P(20, 2)}},
      {"no buckets: unchanged", dense, 0, dense},
      {"each bucket: its lowest and highest in time order; the spike and the gap survive",
       dense,
       4,
       {P(0, 0), P(900, 0.9), P(1000, 1), P(1500, 99), P(2000, 2), P(2400, 2.4), Gap(2500), P(2600, 2.6), P(2900, 2.9),
        P(3000, 3), P(3900, 3.9)}},
  };
  for (const auto& c : cases) EXPECT_EQ(Decimate(c.points, 0, 4000, c.buckets), c.expected) << c.name;
}

TEST(WebTrends, StoreIsBoundedAndRecordsGapsOnce) {
  TrendStore store(std::chrono::milliseconds(10'000), 5);
  store.Add(1, 0, 5, false);     // a gap before any value: nothing to break
  store.Add(1, 100, 5, true);    // first value
  store.Add(1, 200, 5, true);    // the same within a second: nothing new
  store.Add(1, 1200, 5, true);   // the same a second later: a point, so the plot knows it held
  store.Add(1, 1300, 0, false);  // stale: a gap
  store.Add(1, 1400, 0, false);  // still stale: nothing new
  store.Add(1, 1500, 6, true);   // good again
  EXPECT_EQ(store.Points(1, 1500), (std::vector<TrendPoint>{P(100, 5), P(1200, 5), Gap(1300), P(1500, 6)}));
  // Older than the span: left out, then dropped.
  EXPECT_EQ(store.Points(1, 11'400), (std::vector<TrendPoint>{P(1500, 6)}));
  for (int i = 0; i < 10; ++i) store.Add(2, 2000 + i * 10, i, true);
  const auto kept = store.Points(2, 3000);
  ASSERT_EQ(kept.size(), 5u);  // the bound in points
  EXPECT_EQ(kept.front(), P(2050, 5));
  EXPECT_EQ(store.All(3000).size(), 2u);
  store.Forget(2);
  EXPECT_TRUE(store.Points(2, 3000).empty());
}

TEST(WebWire, RingKeepsTheNewestAndNumbersThem) {
  WireRing ring(3);
  for (const char* text : {"a", "b", "c", "d", "e"}) ring.Push(text);
  EXPECT_EQ(ring.Since(0), (std::vector<WireEntry>{{3, "c"}, {4, "d"}, {5, "e"}}));
  EXPECT_EQ(ring.Since(4), (std::vector<WireEntry>{{5, "e"}}));
  EXPECT_TRUE(ring.Since(5).empty());
  const json doc = json::parse(RenderWire("west", ring.Since(3)));
  EXPECT_EQ(doc, json::parse(R"({"line": "west", "entries": [[4, "d"], [5, "e"]]})"));
}

TEST(WebTrends, RenderedPointsShowGapsAsNull) {
  const json doc = json::parse(RenderTrend(3, {P(10, 1.5), Gap(20)}, 0, 30));
  EXPECT_EQ(doc, json::parse(R"({"tag": 3, "from": 0, "to": 30, "points": [[10, 1.5], [20, null]]})"));
  const json all = json::parse(RenderTrends({{3, {P(10, 1)}}, {7, {}}}, 0, 30));
  EXPECT_EQ(all["tags"], json::parse(R"({"3": [[10, 1.0]], "7": []})"));
}

}  // namespace
}  // namespace gw
