// A tag's value as every interface shows it (MQTT, /status, Modbus tag
// registers, Sparkplug metrics, the web page): one type and one
// engineering value, made from what the driver decodes as
//   value = raw * scale + offset
// so that no interface scales or converts on its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "gate_value.h"

namespace gw {

// What a tag's elements are once decoded: a bit or completion flag is
// Bool, a plain word UInt16 (Int16 when stated), a long Int32, a long BCD
// UInt32, a BCD or IEEE float Float32, a string String. A scaled tag
// (scale or offset given) is a Double, whatever its raw type.
enum class ValueType { Bool, Int16, UInt16, Int32, UInt32, Float32, Double, String };
// "bool", "int16", "uint16", "int32", "uint32", "float32", "double", "string".
const char* ValueTypeName(ValueType type);
std::optional<ValueType> ParseValueType(std::string_view name);

struct Engineering {
  double scale = 1;
  double offset = 0;
  std::string unit;           // shown with the value ("degC", "bar"); never converted
  std::optional<double> min;  // writes outside [min, max] are refused
  std::optional<double> max;
  bool scaled() const { return scale != 1 || offset != 0; }
  bool operator==(const Engineering&) const = default;
};

// The type the driver decodes a tag's elements to (before any scaling).
ValueType NaturalValueType(const hltools::GateShape& shape);

double ToEngineering(const Engineering& eng, double raw);
// The raw value for an engineering one (scale is never 0: the
// configuration refuses it).
double FromEngineering(const Engineering& eng, double value);

// Whether a tag whose address decodes to `natural` may be stated as
// `stated`: a word as uint16 or int16, a long as int32 or uint32; every
// other type only as itself.
bool CanState(ValueType natural, ValueType stated);
// The types a natural type may be stated as, for messages ("uint16 or int16").
std::string StatableNames(ValueType natural);

// The value of one element as its raw type reads it, from the number the
// driver decodes (words unsigned, longs signed): a word stated int16 takes
// its sign, a long stated uint32 loses it.
double TypedRaw(ValueType raw_type, double decoded);

// The raw value the driver is handed for a written engineering value, or
// why the write is refused: outside [min, max], not a number, or a value
// the raw type cannot hold (an unscaled integer type takes integers only;
// a scaled one rounds to the nearest). A bool takes 0 or 1. Unscaled, a
// uint16 also takes -32768..-1 and an int32 2^31..2^32-1, written as their
// bits, as the tools have always taken words and longs.
struct RawWrite {
  double raw = 0;
  std::string refusal;  // empty: allowed
};
RawWrite RawForWrite(ValueType raw_type, const Engineering& eng, double value);

}  // namespace gw
