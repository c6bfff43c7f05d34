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

}  // namespace gw
