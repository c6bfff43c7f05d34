// Sparkplug B's decisions: topics, seq, datatypes, quality, a tag's metric,
// the bytes on the wire (against payloads encoded by hand from the field
// numbers and wire types), commands and the primary host's STATE.
#include "sparkplug.h"

#include <gtest/gtest.h>

#include <cmath>

namespace gw::spb {
namespace {

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(char(b));
  return out;
}

TEST(SparkplugTopic, MadeAndRead) {
  struct Case {
    MessageType type;
    const char* device;
    const char* topic;
  } cases[] = {
      {MessageType::NBirth, "", "spBv1.0/plant/NBIRTH/gw1"},
      {MessageType::NDeath, "", "spBv1.0/plant/NDEATH/gw1"},
      {MessageType::NData, "", "spBv1.0/plant/NDATA/gw1"},
      {MessageType::NCmd, "", "spBv1.0/plant/NCMD/gw1"},
      {MessageType::DBirth, "l1:press", "spBv1.0/plant/DBIRTH/gw1/l1:press"},
      {MessageType::DDeath, "l1:press", "spBv1.0/plant/DDEATH/gw1/l1:press"},
      {MessageType::DData, "l1:press", "spBv1.0/plant/DDATA/gw1/l1:press"},
      {MessageType::DCmd, "l1:press", "spBv1.0/plant/DCMD/gw1/l1:press"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Topic("plant", c.type, "gw1", c.device), c.topic);
    const auto parts = ParseTopic(c.topic);
    ASSERT_TRUE(parts) << c.topic;
    EXPECT_EQ(parts->type, c.type);
    EXPECT_EQ(parts->group, "plant");
    EXPECT_EQ(parts->node, "gw1");
    EXPECT_EQ(parts->device, c.device);
  }
  EXPECT_EQ(StateTopic("scada"), "spBv1.0/STATE/scada");
  EXPECT_EQ(DeviceId("l1", "press"), "l1:press");
}

TEST(SparkplugTopic, NotOurs) {
  for (const char* topic : {"spBv1.0/plant/NCMD", "spBv1.0/plant/DCMD/gw1", "spBv1.0/plant/NCMD/gw1/dev",
                            "spBv1.0/STATE/scada", "spAv1.0/plant/NCMD/gw1", "spBv1.0/plant/XCMD/gw1",
                            "spBv1.0//NCMD/gw1", "spBv1.0/plant/DCMD/gw1/", "spBv1.0/plant/DCMD/gw1/a/b"})
    EXPECT_FALSE(ParseTopic(topic)) << topic;
}

TEST(SparkplugSeq, WrapsAfter255) {
  EXPECT_EQ(NextSeq(0), 1u);
  EXPECT_EQ(NextSeq(254), 255u);
  EXPECT_EQ(NextSeq(255), 0u);
  uint64_t seq = 0;
  for (int i = 0; i < 256; ++i) seq = NextSeq(seq);
  EXPECT_EQ(seq, 0u);
}

TEST(SparkplugDataType, OfEachValueType) {
  struct Case {
    ValueType type;
    uint32_t datatype;
  } cases[] = {{ValueType::Bool, 11},  {ValueType::Int16, 2},   {ValueType::UInt16, 6},  {ValueType::Int32, 3},
               {ValueType::UInt32, 7}, {ValueType::Float32, 9}, {ValueType::Double, 10}, {ValueType::String, 12}};
  for (const Case& c : cases) EXPECT_EQ(DataTypeOf(c.type), c.datatype) << ValueTypeName(c.type);
}

TEST(SparkplugQuality, Codes) {
  EXPECT_EQ(QualityCode(Quality::Good, true), 192);
  EXPECT_EQ(QualityCode(Quality::Stale, true), 500);
  EXPECT_EQ(QualityCode(Quality::Failed, true), 0);
  // Never read: nothing to vouch for, whatever the quality says.
  EXPECT_EQ(QualityCode(Quality::Stale, false), 0);
  EXPECT_EQ(QualityCode(Quality::Good, false), 0);
}

TEST(SparkplugAlias, RoundTripAndNodeRange) {
  for (const auto& [id, element] : {std::pair<size_t, int>{0, 0}, {0, 2}, {7, 0}, {65535, 65535}}) {
    const auto target = TagOfAlias(TagAlias(id, element));
    ASSERT_TRUE(target);
    EXPECT_EQ(target->tag_id, id);
    EXPECT_EQ(target->element, element);
  }
  // The node's own metrics are no tag's.
  EXPECT_FALSE(TagOfAlias(kAliasRebirth));
  EXPECT_FALSE(TagOfAlias(kAliasNextServer));
  EXPECT_NE(TagAlias(0, 1), TagAlias(1, 0));
}

TagInfo Tag(ValueType type, int count = 1) {
  TagInfo info;
  info.id = 3;
  info.name = "speed";
  info.type = type;
  info.count = count;
  info.text = type == ValueType::String;
  return info;
}

TagValue Read(std::vector<double> numbers, Quality quality = Quality::Good) {
  TagValue value;
  value.numbers = std::move(numbers);
  value.quality = quality;
  value.read_time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  return value;
}

const Property* Find(const Metric& m, const std::string& key) {
  for (const Property& p : m.properties)
    if (p.key == key) return &p;
  return nullptr;
}

TEST(SparkplugTagMetric, BirthAndData) {
  TagInfo info = Tag(ValueType::Double);
  info.writable = true;
  info.eng.unit = "bar";
  info.eng.min = -1;
  info.eng.max = 10;
  const Metric birth = TagMetric(info, Read({2.5}), 0, true, 5);
  EXPECT_EQ(birth.name, "speed");
  EXPECT_EQ(birth.alias, TagAlias(3, 0));
  EXPECT_EQ(birth.datatype, kDouble);
  EXPECT_EQ(birth.number, 2.5);
  EXPECT_FALSE(birth.is_null);
  EXPECT_EQ(birth.timestamp, 1700000000123u);  // the read's time, not the message's
  ASSERT_TRUE(Find(birth, "engUnit"));
  EXPECT_EQ(Find(birth, "engUnit")->text, "bar");
  EXPECT_EQ(Find(birth, "engLow")->number, -1);
  EXPECT_EQ(Find(birth, "engHigh")->number, 10);
  EXPECT_EQ(Find(birth, "readOnly")->number, 0);
  EXPECT_EQ(Find(birth, "Quality")->number, 192);

  const Metric data = TagMetric(info, Read({3}, Quality::Stale), 0, false, 5);
  EXPECT_TRUE(data.name.empty());  // by alias
  EXPECT_EQ(data.alias, TagAlias(3, 0));
  EXPECT_EQ(data.number, 3);
  EXPECT_FALSE(Find(data, "engUnit"));
  EXPECT_EQ(Find(data, "Quality")->number, 500);
}

TEST(SparkplugTagMetric, NullUntilRead) {
  const Metric never = TagMetric(Tag(ValueType::UInt16), TagValue{}, 0, true, 77);
  EXPECT_TRUE(never.is_null);
  EXPECT_EQ(never.timestamp, 77u);
  EXPECT_EQ(Find(never, "Quality")->number, 0);
  EXPECT_EQ(Find(never, "readOnly")->number, 1);
  // A failed read keeps the last value, said to be bad.
  const Metric failed = TagMetric(Tag(ValueType::UInt16), Read({9}, Quality::Failed), 0, false, 77);
  EXPECT_FALSE(failed.is_null);
  EXPECT_EQ(failed.number, 9);
  EXPECT_EQ(Find(failed, "Quality")->number, 0);
  // An element the value lacks, and a NaN no integer type can hold.
  EXPECT_TRUE(TagMetric(Tag(ValueType::UInt16, 3), Read({1}), 2, false, 0).is_null);
  EXPECT_TRUE(TagMetric(Tag(ValueType::Int32), Read({NAN}), 0, false, 0).is_null);
  EXPECT_FALSE(TagMetric(Tag(ValueType::Float32), Read({NAN}), 0, false, 0).is_null);
}

TEST(SparkplugTagMetric, ElementsNamed) {
  EXPECT_EQ(MetricName(Tag(ValueType::UInt16, 1), 0), "speed");
  EXPECT_EQ(MetricName(Tag(ValueType::UInt16, 3), 2), "speed/2");
  EXPECT_EQ(MetricName(Tag(ValueType::String, 8), 0), "speed");
}

TEST(SparkplugEncode, BytesOnTheWire) {
  // timestamp 1; one metric (alias 65536, timestamp 2, Int16 -5: its
  // two's complement in 32 bits); seq 0.
  Payload p;
  p.timestamp = 1;
  p.seq = 0;
  Metric m;
  m.alias = 65536;
  m.timestamp = 2;
  m.datatype = kInt16;
  m.number = -5;
  p.metrics.push_back(m);
  EXPECT_EQ(Encode(p), Bytes({0x08, 0x01, 0x12, 0x0E, 0x10, 0x80, 0x80, 0x04, 0x18, 0x02,
                              0x20, 0x02, 0x50, 0xFB, 0xFF, 0xFF, 0xFF, 0x0F, 0x18, 0x00}));

  // A death: no seq; a named Int64 metric; a null metric has no value.
  Payload death;
  death.timestamp = 1;
  Metric bdseq;
  bdseq.name = "bdSeq";
  bdseq.timestamp = 1;
  bdseq.datatype = kInt64;
  bdseq.number = 3;
  death.metrics.push_back(bdseq);
  Metric null;
  null.timestamp = 1;
  null.datatype = kUInt16;
  null.is_null = true;
  death.metrics.push_back(null);
  EXPECT_EQ(Encode(death), Bytes({0x08, 0x01,                                                      // timestamp
                                  0x12, 0x0D, 0x0A, 0x05, 'b',  'd',  'S',  'e', 'q', 0x18, 0x01,  // name, timestamp
                                  0x20, 0x04, 0x58, 0x03,                             // Int64, long_value 3
                                  0x12, 0x06, 0x18, 0x01, 0x20, 0x06, 0x38, 0x01}));  // is_null
}

TEST(SparkplugDecode, Commands) {
  // NCMD: "Node Control/Rebirth", Boolean true.
  std::string rebirth = Bytes({0x12, 0x1A, 0x0A, 0x14});
  rebirth += "Node Control/Rebirth";
  rebirth += Bytes({0x20, 0x0B, 0x70, 0x01});
  Payload p;
  std::string error;
  ASSERT_TRUE(Decode(rebirth.data(), rebirth.size(), &p, &error)) << error;
  ASSERT_EQ(p.metrics.size(), 1u);
  EXPECT_EQ(p.metrics[0].name, kRebirth);
  EXPECT_EQ(p.metrics[0].datatype, kBoolean);
  EXPECT_EQ(p.metrics[0].number, 1);
  EXPECT_FALSE(p.seq);

  // DCMD by alias: Int16 -5 and Int32 -70000 as two's complement, UInt32
  // 4000000000 as it is.
  const std::string values = Bytes({0x12, 0x0A, 0x10, 0x07, 0x20, 0x02, 0x50, 0xFB, 0xFF, 0xFF, 0xFF, 0x0F,  //
                                    0x12, 0x0A, 0x10, 0x08, 0x20, 0x03, 0x50, 0x90, 0xDD, 0xFB, 0xFF, 0x0F,  //
                                    0x12, 0x0A, 0x10, 0x09, 0x20, 0x07, 0x50, 0x80, 0xD0, 0xAC, 0xF3, 0x0E});
  ASSERT_TRUE(Decode(values.data(), values.size(), &p, &error)) << error;
  ASSERT_EQ(p.metrics.size(), 3u);
  EXPECT_EQ(p.metrics[0].alias, 7u);
  EXPECT_EQ(p.metrics[0].number, -5);
  EXPECT_EQ(p.metrics[1].number, -70000);
  EXPECT_EQ(p.metrics[2].number, 4000000000.0);

  const std::string junk = Bytes({0x12, 0x7F, 0x01});
  EXPECT_FALSE(Decode(junk.data(), junk.size(), &p, &error));
  EXPECT_FALSE(error.empty());
}

TEST(SparkplugCommand, ValueForAWrite) {
  Metric number;
  number.datatype = kDouble;
  number.number = 2.5;
  EXPECT_EQ(CommandValueFor(number, false).numbers, std::vector<double>{2.5});
  EXPECT_FALSE(CommandValueFor(number, true).refusal.empty());  // a string tag
  Metric flag;
  flag.datatype = kBoolean;
  flag.number = 1;
  EXPECT_EQ(CommandValueFor(flag, false).numbers, std::vector<double>{1});
  Metric text;
  text.datatype = kString;
  text.text = "AB";
  EXPECT_EQ(CommandValueFor(text, true).text, "AB");
  EXPECT_FALSE(CommandValueFor(text, false).refusal.empty());
  Metric null = number;
  null.is_null = true;
  EXPECT_FALSE(CommandValueFor(null, false).refusal.empty());
  Metric untyped = number;
  untyped.datatype = 0;
  EXPECT_FALSE(CommandValueFor(untyped, false).refusal.empty());
}

TEST(SparkplugState, Parsed) {
  struct Case {
    const char* json;
    std::optional<bool> online;  // nullopt: refused
    uint64_t timestamp;
  } cases[] = {
      {R"({"online":true,"timestamp":1700000000000})", true, 1700000000000},
      {R"({"timestamp":5,"online":false})", false, 5},
      {R"({"online":"true","timestamp":5})", std::nullopt, 0},
      {R"({"online":true})", std::nullopt, 0},
      {R"({"online":true,"timestamp":-1})", std::nullopt, 0},
      {R"(ONLINE)", std::nullopt, 0},  // the 2.2 form
      {"", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    const auto state = ParseState(c.json);
    ASSERT_EQ(state.has_value(), c.online.has_value()) << c.json;
    if (!state) continue;
    EXPECT_EQ(state->online, *c.online) << c.json;
    EXPECT_EQ(state->timestamp, c.timestamp) << c.json;
  }
}

TEST(SparkplugState, OlderIgnored) {
  EXPECT_TRUE(Supersedes(std::nullopt, {false, 0}));
  EXPECT_TRUE(Supersedes(HostState{true, 100}, {false, 100}));
  EXPECT_TRUE(Supersedes(HostState{true, 100}, {false, 101}));
  EXPECT_FALSE(Supersedes(HostState{false, 100}, {true, 99}));
}

}  // namespace
}  // namespace gw::spb
