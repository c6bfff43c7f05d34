// Typed tags: the value a tag shows (its type and engineering value, made
// in the cache), the raw value a write hands the driver (range and type
// checks), the register encodings of each register type and word order,
// and the cutting of a Modbus request by the tags it touches. Register
// contents are written out by hand from IEEE 754 and two's complement.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "cache.h"
#include "config.h"
#include "tag_registers.h"
#include "value_type.h"

namespace gw {
namespace {

using Regs = std::vector<uint16_t>;

TEST(TagRegisters, EachTypeAndWordOrderBothWays) {
  struct Row {
    const char* name;
    RegisterType type;
    WordOrder order;
    double value;
    Regs registers;
  };
  const Row rows[] = {
      {"float32 ABCD", RegisterType::Float32, WordOrder::ABCD, 123.4f, {0x42F6, 0xCCCD}},
      {"float32 CDAB", RegisterType::Float32, WordOrder::CDAB, 123.4f, {0xCCCD, 0x42F6}},
      {"float32 BADC", RegisterType::Float32, WordOrder::BADC, 123.4f, {0xF642, 0xCDCC}},
      {"float32 DCBA", RegisterType::Float32, WordOrder::DCBA, 123.4f, {0xCDCC, 0xF642}},
      {"float32 negative", RegisterType::Float32, WordOrder::ABCD, -15, {0xC170, 0x0000}},
      {"uint32 ABCD", RegisterType::UInt32, WordOrder::ABCD, 0x12345678, {0x1234, 0x5678}},
      {"uint32 CDAB", RegisterType::UInt32, WordOrder::CDAB, 0x12345678, {0x5678, 0x1234}},
      {"uint32 BADC", RegisterType::UInt32, WordOrder::BADC, 0x12345678, {0x3412, 0x7856}},
      {"uint32 DCBA", RegisterType::UInt32, WordOrder::DCBA, 0x12345678, {0x7856, 0x3412}},
      {"int32 negative ABCD", RegisterType::Int32, WordOrder::ABCD, -2, {0xFFFF, 0xFFFE}},
      {"int32 negative CDAB", RegisterType::Int32, WordOrder::CDAB, -2, {0xFFFE, 0xFFFF}},
      {"int32 DCBA", RegisterType::Int32, WordOrder::DCBA, 0x12345678, {0x7856, 0x3412}},
      {"int16", RegisterType::Int16, WordOrder::ABCD, -1, {0xFFFF}},
      {"uint16", RegisterType::UInt16, WordOrder::ABCD, 65535, {0xFFFF}},
      {"bool on", RegisterType::Bool, WordOrder::ABCD, 1, {1}},
      {"bool off", RegisterType::Bool, WordOrder::ABCD, 0, {0}},
  };
  for (const Row& row : rows) {
    Regs out(size_t(RegistersPer(row.type)), 0xAAAA);
    ASSERT_EQ(out.size(), row.registers.size()) << row.name;
    EncodeNumber(row.type, row.order, row.value, out.data());
    EXPECT_EQ(out, row.registers) << row.name;
    EXPECT_EQ(DecodeNumber(row.type, row.order, row.registers.data()), row.value) << row.name;
  }
}

// What a cached value that does not fit its registers reads as.
TEST(TagRegisters, IntegersRoundAndSaturate) {
  struct Row {
    const char* name;
    RegisterType type;
    double value;
    Regs registers;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"int16 above its range", RegisterType::Int16, 40000, {0x7FFF}},
      {"int16 below its range", RegisterType::Int16, -40000, {0x8000}},
      {"uint16 negative", RegisterType::UInt16, -1, {0x0000}},
      {"uint16 rounds half away from zero", RegisterType::UInt16, 2.5, {0x0003}},
      {"int16 rounds to the nearest", RegisterType::Int16, -2.6, {0xFFFD}},
      {"int32 above its range", RegisterType::Int32, 3e9, {0x7FFF, 0xFFFF}},
      {"uint32 above its range", RegisterType::UInt32, 5e9, {0xFFFF, 0xFFFF}},
      {"NaN in an integer", RegisterType::Int16, nan, {0x0000}},
  };
  for (const Row& row : rows) {
    Regs out(size_t(RegistersPer(row.type)), 0xAAAA);
    EncodeNumber(row.type, WordOrder::ABCD, row.value, out.data());
    EXPECT_EQ(out, row.registers) << row.name;
  }
  Regs nan_float(2);
  EncodeNumber(RegisterType::Float32, WordOrder::ABCD, nan, nan_float.data());
  EXPECT_TRUE(std::isnan(DecodeNumber(RegisterType::Float32, WordOrder::ABCD, nan_float.data())));
}

TEST(TagRegisters, StringsTakeTwoCharactersPerRegisterHighByteFirst) {
  EXPECT_EQ(StringRegisters(8), 4);
  EXPECT_EQ(StringRegisters(7), 4);
  Regs out(3, 0xAAAA);
  EncodeText("ABC", 3, out.data());
  EXPECT_EQ(out, (Regs{0x4142, 0x4300, 0x0000}));
  EXPECT_EQ(DecodeText(out.data(), 3), "ABC");
  const Regs full{0x5055, 0x4D50};  // "PUMP", no NUL
  EXPECT_EQ(DecodeText(full.data(), 2), "PUMP");
  Regs cut(1);
  EncodeText("TOO LONG", 1, cut.data());
  EXPECT_EQ(cut, Regs{0x544F});
}

TEST(TagValues, StatedTypesFitTheirAddress) {
  struct Row {
    ValueType natural, stated;
    bool fits;
  };
  const Row rows[] = {
      {ValueType::UInt16, ValueType::Int16, true},   {ValueType::UInt16, ValueType::UInt16, true},
      {ValueType::UInt16, ValueType::Int32, false},  {ValueType::UInt16, ValueType::Float32, false},
      {ValueType::Int32, ValueType::UInt32, true},   {ValueType::UInt32, ValueType::Int32, false},  // long BCD
      {ValueType::Float32, ValueType::Int32, false}, {ValueType::Bool, ValueType::UInt16, false},
      {ValueType::String, ValueType::String, true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(CanState(row.natural, row.stated), row.fits)
        << ValueTypeName(row.natural) << " as " << ValueTypeName(row.stated);
  EXPECT_EQ(StatableNames(ValueType::UInt16), "int16 or uint16");
}

// The cache turns what the driver decodes (words unsigned, longs signed)
// into the tag's value: its stated type first, then scale and offset.
TEST(TagValues, TheCacheHoldsTheEngineeringValue) {
  struct Row {
    const char* name;
    ValueType raw_type;
    double scale, offset;
    double decoded, shown;
  };
  const Row rows[] = {
      {"a plain word", ValueType::UInt16, 1, 0, 65535, 65535},
      {"a word as int16", ValueType::Int16, 1, 0, 65535, -1},
      {"int16 at its lowest", ValueType::Int16, 1, 0, 32768, -32768},
      {"int16 scaled and offset", ValueType::Int16, 0.5, -10, 65526, -15},
      {"a long as uint32", ValueType::UInt32, 1, 0, -2, 4294967294.0},
      {"a float scaled", ValueType::Float32, 100, 1, 0.5, 51},
  };
  for (const Row& row : rows) {
    TagCache cache;
    TagInfo info;
    info.raw_type = row.raw_type;
    info.eng.scale = row.scale;
    info.eng.offset = row.offset;
    const size_t id = cache.AddTag(info);
    std::vector<double> published;
    cache.Subscribe([&](const TagInfo&, const TagValue& v) { published = v.numbers; });
    cache.SetTag(id, {row.decoded, row.decoded});
    EXPECT_EQ(cache.value(id)->numbers, (std::vector<double>{row.shown, row.shown})) << row.name;
    EXPECT_EQ(published, cache.value(id)->numbers) << row.name << ": listeners see the same value";
  }
}

TEST(TagValues, AWriteIsCheckedAndScaledBack) {
  struct Row {
    const char* name;
    ValueType raw_type;
    double scale, offset;
    std::optional<double> min, max;
    double value;
    std::optional<double> raw;  // none: refused
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Row rows[] = {
      {"plain word", ValueType::UInt16, 1, 0, {}, {}, 400, 400},
      {"plain word, negative as its bits", ValueType::UInt16, 1, 0, {}, {}, -1, -1},
      {"plain word too large", ValueType::UInt16, 1, 0, {}, {}, 65536, {}},
      {"plain word, a fraction", ValueType::UInt16, 1, 0, {}, {}, 1.5, {}},
      {"int16 too large", ValueType::Int16, 1, 0, {}, {}, 32768, {}},
      {"int16 lowest", ValueType::Int16, 1, 0, {}, {}, -32768, -32768},
      {"scaled: raw = (value - offset) / scale", ValueType::Int16, 0.5, -10, {}, {}, 40, 100},
      {"scaled rounds to the nearest raw", ValueType::Int16, 0.1, 0, {}, {}, 12.34, 123},
      {"scaled beyond the raw type", ValueType::Int16, 0.1, 0, {}, {}, 4000, {}},
      {"scaled uint16 below zero", ValueType::UInt16, 0.1, 0, {}, {}, -1, {}},
      {"at max", ValueType::Int16, 0.5, -10, -20, 100, 100, 220},
      {"above max", ValueType::Int16, 0.5, -10, -20, 100, 100.5, {}},
      {"below min", ValueType::Int16, 0.5, -10, -20, 100, -20.5, {}},
      {"long past 2^31 as its bits", ValueType::Int32, 1, 0, {}, {}, 4294967295.0, 4294967295.0},
      {"uint32 negative", ValueType::UInt32, 1, 0, {}, {}, -1, {}},
      {"bool", ValueType::Bool, 1, 0, {}, {}, 1, 1},
      {"bool takes 0 or 1", ValueType::Bool, 1, 0, {}, {}, 2, {}},
      {"float", ValueType::Float32, 2, 0, {}, {}, 3, 1.5},
      {"float beyond float32", ValueType::Float32, 1, 0, {}, {}, 1e39, {}},
      {"not a number", ValueType::Float32, 1, 0, {}, {}, nan, {}},
  };
  for (const Row& row : rows) {
    Engineering eng;
    eng.scale = row.scale;
    eng.offset = row.offset;
    eng.min = row.min;
    eng.max = row.max;
    const RawWrite w = RawForWrite(row.raw_type, eng, row.value);
    EXPECT_EQ(w.refusal.empty(), row.raw.has_value()) << row.name << ": " << w.refusal;
    if (row.raw && w.refusal.empty()) {
      EXPECT_DOUBLE_EQ(w.raw, *row.raw) << row.name;
    }
  }
}

TEST(TagRegisters, ARequestIsCutByTheTagsItTouches) {
  const auto place = [](const char* name, ModbusTable table, int address, int registers) {
    TagPlacement p;
    p.tag = name;
    p.table = table;
    p.address = address;
    p.registers = registers;
    return p;
  };
  const std::vector<TagPlacement> tags{
      place("a", ModbusTable::HoldingRegisters, 100, 2), place("b", ModbusTable::HoldingRegisters, 102, 4),
      place("c", ModbusTable::HoldingRegisters, 110, 1), place("d", ModbusTable::InputRegisters, 100, 2)};
  struct Span {
    const char* tag;  // "" for the map's
    int offset, first, count;
    bool operator==(const Span& o) const {
      return std::string(tag) == o.tag && offset == o.offset && first == o.first && count == o.count;
    }
  };
  const auto cut = [&](ModbusTable table, int start, int count) {
    std::vector<Span> spans;
    for (const TagSpan& s : CutByTags(tags, table, start, count))
      spans.push_back({s.tag ? s.tag->tag.c_str() : "", s.offset, s.first, s.count});
    return spans;
  };
  EXPECT_EQ(cut(ModbusTable::HoldingRegisters, 0, 10), (std::vector<Span>{{"", 0, 0, 10}}));
  EXPECT_EQ(cut(ModbusTable::HoldingRegisters, 100, 6), (std::vector<Span>{{"a", 0, 0, 2}, {"b", 2, 0, 4}}));
  EXPECT_EQ(cut(ModbusTable::HoldingRegisters, 101, 2), (std::vector<Span>{{"a", 0, 1, 1}, {"b", 1, 0, 1}}));
  EXPECT_EQ(cut(ModbusTable::HoldingRegisters, 98, 14),
            (std::vector<Span>{
                {"", 0, 98, 2}, {"a", 2, 0, 2}, {"b", 4, 0, 4}, {"", 8, 106, 4}, {"c", 12, 0, 1}, {"", 13, 111, 1}}));
  EXPECT_EQ(cut(ModbusTable::InputRegisters, 101, 1), (std::vector<Span>{{"d", 0, 1, 1}}));
  EXPECT_EQ(cut(ModbusTable::Coils, 100, 2), (std::vector<Span>{{"", 0, 100, 2}}));
}

}  // namespace
}  // namespace gw
