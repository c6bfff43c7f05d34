// Names of the value types and the engineering conversion.
#include "value_type.h"

#include <algorithm>
#include <array>
#include <utility>

namespace gw {
namespace {

constexpr std::array<std::pair<ValueType, const char*>, 8> kNames{{
    {ValueType::Bool, "bool"},
    {ValueType::Int16, "int16"},
    {ValueType::UInt16, "uint16"},
    {ValueType::Int32, "int32"},
    {ValueType::UInt32, "uint32"},
    {ValueType::Float32, "float32"},
    {ValueType::Double, "double"},
    {ValueType::String, "string"},
}};

}  // namespace

const char* ValueTypeName(ValueType type) {
  const auto* it = std::ranges::find(kNames, type, &std::pair<ValueType, const char*>::first);
  return it == kNames.end() ? "?" : it->second;
}

std::optional<ValueType> ParseValueType(std::string_view name) {
  const auto* it = std::ranges::find_if(kNames, [&](const auto& entry) { return name == entry.second; });
  if (it == kNames.end()) return std::nullopt;
  return it->first;
}

ValueType NaturalValueType(const hltools::GateShape& shape) {
  if (hltools::KindOfType(shape.gate_type) == hltools::GateKind::Digital) return ValueType::Bool;
  switch (hltools::ElementOf(shape)) {
    case hltools::Element::Flag: return ValueType::Bool;
    case hltools::Element::Float: return ValueType::Float32;
    case hltools::Element::Long: return ValueType::Int32;
    case hltools::Element::LongBcd: return ValueType::UInt32;
    case hltools::Element::Text: return ValueType::String;
    case hltools::Element::Word: break;
  }
  return ValueType::UInt16;
}

double ToEngineering(const Engineering& eng, double raw) { return raw * eng.scale + eng.offset; }

double FromEngineering(const Engineering& eng, double value) { return (value - eng.offset) / eng.scale; }

}  // namespace gw
