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
  // A tag with an engineering unit says it beside the value.
  TagInfo scaled;
  scaled.eng.unit = "degC";
  good.numbers = {21.5};
  EXPECT_EQ(TagPayload(scaled, good),
            R"({"value":21.5,"unit":"degC","quality":"good","time":"2026-06-12T17:39:21.123Z"})");

  // A PLC's text is bytes: escaped, so the payload is valid JSON and UTF-8.
  TagValue failed = good;
  failed.quality = Quality::Failed;
  failed.reason = "end code 15";
  failed.text = "A\"\\\x01\xff";
  EXPECT_EQ(
      TagPayload(text, failed),
      R"({"value":"A\"\\\u0001\u00ff","quality":"failed","reason":"end code 15","time":"2026-06-12T17:39:21.123Z"})");
}

TEST(MqttTagPayload, BitsAreBooleans) {
  TagInfo bit, bits;
  bit.bit = bits.bit = true;
  bits.count = 3;
  TagValue value;
  value.quality = Quality::Good;
  value.read_time = system_clock::time_point(std::chrono::milliseconds(1781285961123));
  value.numbers = {1};
  EXPECT_EQ(TagPayload(bit, value), R"({"value":true,"quality":"good","time":"2026-06-12T17:39:21.123Z"})");
  value.numbers = {0, 1, 0};
  EXPECT_EQ(TagPayload(bits, value),
            R"({"value":[false,true,false],"quality":"good","time":"2026-06-12T17:39:21.123Z"})");
}

// Only a tag with something to say is published: a null before the first
// read would wipe the good value the broker retains from an earlier run.
TEST(MqttTagPayload, PublishableOnceReadOrFailed) {
  TagValue never;
  EXPECT_FALSE(Publishable(never));
  never.reason = "the unit does not answer";  // stale, still never read
  EXPECT_FALSE(Publishable(never));
  TagValue failed;
  failed.quality = Quality::Failed;
  failed.reason = "end code 04";
  EXPECT_TRUE(Publishable(failed));
  TagValue stale_after_read;
  stale_after_read.read_time = system_clock::now();
  EXPECT_TRUE(Publishable(stale_after_read));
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

// A refusal carries the request's id whatever else in it is wrong.
TEST(MqttSetPayload, IdReadFromRefusedRequests) {
  struct Case {
    const char* payload;
    std::string id;
  } cases[] = {
      {R"({"value": "abc", "id": "r7"})", R"("r7")"},
      {R"({"value": [1, {"x": [2, "]"]}], "id": 9})", "9"},
      {R"({"colour": null, "id": "a\"b"})", R"("a\"b")"},
      {R"({"value": 70000, "id": 1.5e3})", "1.5e3"},
      {R"({"value": 1})", ""},
      {R"({"value": 1, "id": [1]})", ""},
      {R"({"value": 1 "id": 2})", ""},
      {"42", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SetRequestId(c.payload), c.id) << c.payload;
}

TEST(MqttSetAge, ExpiryOrDefaultAge) {
  using std::chrono::milliseconds;
  const milliseconds max_age(5000);
  struct Case {
    const char* name;
    std::optional<uint32_t> expiry_s;
    std::optional<milliseconds> waited;
    bool expired;
    milliseconds left;
  } cases[] = {
      {"live, no expiry: the default age", std::nullopt, milliseconds(0), false, milliseconds(5000)},
      {"live, with expiry: what is left of it", 30, milliseconds(0), false, milliseconds(30000)},
      {"held 2 s, no expiry: the rest of the default", std::nullopt, milliseconds(2000), false, milliseconds(3000)},
      {"held as long as the default, no expiry", std::nullopt, milliseconds(5000), true, milliseconds(0)},
      {"held 60 s, no expiry", std::nullopt, milliseconds(60000), true, milliseconds(0)},
      {"held 60 s, expiry left: the broker measured it", 3, milliseconds(60000), false, milliseconds(3000)},
      {"held for an earlier run, no expiry: age unknown", std::nullopt, std::nullopt, true, milliseconds(0)},
      {"held for an earlier run, expiry left", 1, std::nullopt, false, milliseconds(1000)},
      {"expiry run out", 0, milliseconds(0), true, milliseconds(0)},
  };
  for (const Case& c : cases) {
    const SetAge age = AgeOfSet(c.expiry_s, c.waited, max_age);
    EXPECT_EQ(age.expired, c.expired) << c.name;
    EXPECT_EQ(age.left.count(), c.left.count()) << c.name;
    EXPECT_EQ(age.why.empty(), !c.expired) << c.name;
  }
}

TEST(MqttRefusalLog, FewLinesThenASummary) {
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point t0{seconds(1000)};
  RefusalLog log(3, seconds(10));
  int lines = 0;
  for (int i = 0; i < 100; ++i) lines += log.Take(t0 + std::chrono::milliseconds(i * 10));
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(log.Summary(t0 + seconds(5)), 0) << "not before the period is over";
  EXPECT_EQ(log.Summary(t0 + seconds(10)), 97);
  EXPECT_EQ(log.Summary(t0 + seconds(30)), 0) << "told once";
  EXPECT_TRUE(log.Take(t0 + seconds(31))) << "a new period logs again";
}

TEST(MqttResultPayload, Shape) {
  EXPECT_EQ(ResultPayload(false, "not allowed", "read-only", R"("r1")", {}),
            R"({"ok":false,"status":"not allowed","message":"read-only","id":"r1","time":null})");
}

}  // namespace
}  // namespace gw
