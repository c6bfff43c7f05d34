// The gateway's MQTT payloads: what a set message may carry (and what is
// refused), the JSON a tag is published as, and when a change is worth a
// message.
#include "mqtt_payload.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gw {
namespace {

using std::chrono::system_clock;

TEST(MqttSetPayload, AcceptedForms) {
  struct Case {
    const char* payload;
    bool text_tag;
    std::vector<double> numbers;
    std::string text;
    std::string id;
  } cases[] = {
      {"42", false, {42}, "", ""},
      {" -7.5e1 ", false, {-75}, "", ""},
      {"true", false, {1}, "", ""},
      {"[1, 0, false, 65535]", false, {1, 0, 0, 65535}, "", ""},
      {R"({"value": 5, "id": "req-1"})", false, {5}, "", R"("req-1")"},
      {R"({"id": 17, "value": [1,2]})", false, {1, 2}, "", "17"},
      {R"("AB\"C\u00e9")", true, {}, "AB\"C\xe9", ""},
      {"plain text", true, {}, "plain text", ""},
      {"5", true, {}, "5", ""},  // a string tag takes digits as text
      {"", true, {}, "", ""},
      {R"({"value": "x"})", true, {}, "x", ""},
  };
  for (const Case& c : cases) {
    SetRequest request;
    std::string error;
    EXPECT_TRUE(ParseSetPayload(c.payload, c.text_tag, &request, &error)) << c.payload << ": " << error;
    EXPECT_EQ(request.numbers, c.numbers) << c.payload;
    EXPECT_EQ(request.text, c.text) << c.payload;
    EXPECT_EQ(request.id_json, c.id) << c.payload;
  }
}

TEST(MqttSetPayload, RefusedForms) {
  struct Case {
    const char* payload;
    bool text_tag;
  } cases[] = {
      {"", false},
      {"abc", false},
      {"12abc", false},
      {"0x10", false},
      {"nan", false},
      {"1e999", false},
      {"[]", false},
      {"[1,]", false},
      {"[1, \"a\"]", false},
      {"\"text\"", false},
      {"{\"id\": 1}", false},
      {"{\"value\": 1, \"colour\": 2}", false},
      {"{\"value\": 1", false},
      {"{\"value\": 1, \"value\": 2}", false},
      {"1 2", false},
      {"\"\\u0100\"", true},
      {"\"unterminated", true},
      {"{\"value\": 5}", true},
  };
  for (const Case& c : cases) {
    SetRequest request;
    std::string error;
    EXPECT_FALSE(ParseSetPayload(c.payload, c.text_tag, &request, &error)) << c.payload;
    EXPECT_FALSE(error.empty()) << c.payload;
  }
}

TEST(MqttTagPayload, ValuesQualityAndTime) {
  TagInfo word, block, text;
  block.count = 3;
  text.text = true;
  TagValue never;  // stale, never read
  never.reason = "not read yet";
  EXPECT_EQ(TagPayload(word, never), R"({"value":null,"quality":"stale","reason":"not read yet","time":null})");

  TagValue good;
  good.quality = Quality::Good;
  good.read_time = system_clock::time_point(std::chrono::milliseconds(1781285961123));  // 2026-06-12T17:39:21.123Z
  good.numbers = {1234};
  EXPECT_EQ(TagPayload(word, good), R"({"value":1234,"quality":"good","time":"2026-06-12T17:39:21.123Z"})");
  good.numbers = {0.5, NAN, -3};
  EXPECT_EQ(TagPayload(block, good), R"({"value":[0.5,null,-3],"quality":"good","time":"2026-06-12T17:39:21.123Z"})");

  // A PLC's text is bytes: escaped, so the payload is valid JSON and UTF-8.
  TagValue failed = good;
  failed.quality = Quality::Failed;
  failed.reason = "end code 15";
  failed.text = "A\"\\\x01\xff";
  EXPECT_EQ(
      TagPayload(text, failed),
      R"({"value":"A\"\\\u0001\u00ff","quality":"failed","reason":"end code 15","time":"2026-06-12T17:39:21.123Z"})");
}

TEST(MqttTagPayload, WorthPublishing) {
  TagValue last;
  last.quality = Quality::Good;
  last.read_time = system_clock::now();
  last.numbers = {100, 5};
  struct Case {
    const char* name;
    std::vector<double> numbers;
    Quality quality;
    double deadband;
    bool worth;
  } cases[] = {
      {"unchanged", {100, 5}, Quality::Good, 0, false},
      {"any change without a deadband", {100, 6}, Quality::Good, 0, true},
      {"within the deadband", {104, 1}, Quality::Good, 5, false},
      {"at the deadband's edge", {105, 5}, Quality::Good, 5, false},
      {"beyond it, in one element", {100, 10.5}, Quality::Good, 5, true},
      {"quality changed, value not", {100, 5}, Quality::Stale, 5, true},
      {"element count changed", {100}, Quality::Good, 5, true},
  };
  for (const Case& c : cases) {
    TagValue now = last;
    now.numbers = c.numbers;
    now.quality = c.quality;
    EXPECT_EQ(WorthPublishing(last, now, c.deadband), c.worth) << c.name;
  }
  TagValue nan_last = last, nan_now = last;
  nan_last.numbers = {NAN, 5};
  nan_now.numbers = {NAN, 5};
  EXPECT_FALSE(WorthPublishing(nan_last, nan_now, 0)) << "NaN staying NaN";
  nan_now.numbers = {1, 5};
  EXPECT_TRUE(WorthPublishing(nan_last, nan_now, 100)) << "NaN to a number";
}

TEST(MqttResultPayload, Shape) {
  EXPECT_EQ(ResultPayload(false, "not allowed", "read-only", R"("r1")", {}),
            R"({"ok":false,"status":"not allowed","message":"read-only","id":"r1","time":null})");
}

}  // namespace
}  // namespace gw
