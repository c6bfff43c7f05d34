// Names of the value types and the engineering conversion.
#include "value_type.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <utility>

namespace gw {
namespace {

// The one table behind both name lookups; its order is also the order in which StatableNames lists
// the types.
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

// Linear search keyed on each pair's first member; a ValueType that is not in the table gives "?"
// rather than a null pointer.
const char* ValueTypeName(ValueType type) {
  const auto* it = std::ranges::find(kNames, type, &std::pair<ValueType, const char*>::first);
  return it == kNames.end() ? "?" : it->second;
}

// Exact, case-sensitive match against the table's names, so "Int16" or " int16" gives nothing.
std::optional<ValueType> ParseValueType(std::string_view name) {
  const auto* it = std::ranges::find_if(kNames, [&](const auto& entry) { return name == entry.second; });
  if (it == kNames.end()) return std::nullopt;
  return it->first;
}

// A digital gate kind decides first and is Bool whatever its element; Word and any element the
// switch does not return for fall through to UInt16.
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

// ToEngineering and FromEngineering are inverses: with scale 0.1 and offset -40, raw 650 gives 25,
// and 25 gives back 650.
double ToEngineering(const Engineering& eng, double raw) { return raw * eng.scale + eng.offset; }

double FromEngineering(const Engineering& eng, double value) { return (value - eng.offset) / eng.scale; }

// Only sign changes of the same width pass: a word either way, but a long only from Int32 to
// UInt32, so natural UInt32 stated Int32 is false.
bool CanState(ValueType natural, ValueType stated) {
  if (natural == stated) return true;
  const auto one_of = [](ValueType t, ValueType a, ValueType b) { return t == a || t == b; };
  if (one_of(natural, ValueType::UInt16, ValueType::Int16)) return one_of(stated, ValueType::UInt16, ValueType::Int16);
  // A long BCD has no sign to take: only a binary long does.
  return natural == ValueType::Int32 && stated == ValueType::UInt32;
}

// Follows kNames order, so a natural UInt16 gives "int16 or uint16" and a natural Float32 gives
// just "float32".
std::string StatableNames(ValueType natural) {
  std::string names;
  for (const auto& [type, name] : kNames) {
    if (!CanState(natural, type)) continue;
    names += names.empty() ? "" : " or ";
    names += name;
  }
  return names;
}

// Reinterprets the bits: a decoded word 65535 stated Int16 gives -1, and a decoded long -1 stated
// UInt32 gives 4294967295.
double TypedRaw(ValueType raw_type, double decoded) {
  switch (raw_type) {
    case ValueType::Int16: return decoded >= 32768 ? decoded - 65536 : decoded;
    case ValueType::UInt32: return decoded < 0 ? decoded + 4294967296.0 : decoded;
    default: return decoded;
  }
}

namespace {

// (Read through the optional IntegerLimits returns, which cppcheck does not follow.)
struct Limits {
  // cppcheck-suppress unusedStructMember
  double min;
  // cppcheck-suppress unusedStructMember
  double max;
};

// No limits for Float32, Double and String, so RawForWrite skips the integer checks for them.
std::optional<Limits> IntegerLimits(ValueType type) {
  switch (type) {
    case ValueType::Bool: return Limits{0, 1};
    case ValueType::Int16: return Limits{-32768, 32767};
    case ValueType::UInt16: return Limits{0, 65535};
    case ValueType::Int32: return Limits{-2147483648.0, 2147483647.0};
    case ValueType::UInt32: return Limits{0, 4294967295.0};
    default: return std::nullopt;
  }
}

// Nine significant digits with %g; 32 bytes hold any double printed this way.
std::string Shown(double value) {
  char text[32];
  (void)std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

}  // namespace

// Checks run in this order: finite, engineering range, conversion to raw, integer fit, float32
// magnitude. Example: uint16 with scale 0.1 and value 12.34 gives raw 123.4, rounded to 123;
// unscaled, 12.5 is refused as not an integer, while -1 passes as raw -1.
RawWrite RawForWrite(ValueType raw_type, const Engineering& eng, double value) {
  RawWrite out;
  if (!std::isfinite(value)) {
    out.refusal = "not a number";
    return out;
  }
  // min and max are in engineering units, so they are checked before conversion; a missing bound
  // leaves its side empty, as in "150 is outside the tag's range ..100".
  if ((eng.min && value < *eng.min) || (eng.max && value > *eng.max)) {
    out.refusal = Shown(value) + " is outside the tag's range " + (eng.min ? Shown(*eng.min) : "") + ".." +
                  (eng.max ? Shown(*eng.max) : "");
    return out;
  }
  double raw = FromEngineering(eng, value);
  auto limits = IntegerLimits(raw_type);
  // Unscaled, a word and a long take what the tools have always taken:
  // a negative word or a long past 2^31 is written as its bits.
  if (limits && !eng.scaled() && raw_type == ValueType::UInt16) limits->min = -32768;
  if (limits && !eng.scaled() && raw_type == ValueType::Int32) limits->max = 4294967295.0;
  // Rounding happens only when scaled, so an unscaled fraction still fails the trunc test below.
  if (limits && eng.scaled()) raw = std::round(raw);
  if (limits && (raw != std::trunc(raw) || raw < limits->min || raw > limits->max)) {
    out.refusal = Shown(value) + " does not fit the tag's type " + ValueTypeName(raw_type);
    return out;
  }
  // A float32 holds no more than about 3.4e38.
  if (raw_type == ValueType::Float32 && std::fabs(raw) > 3.4028234663852886e38) {
    out.refusal = Shown(value) + " does not fit a float32";
    return out;
  }
  // raw is set only on success, and refusal stays empty then.
  out.raw = raw;
  return out;
}

}  // namespace gw
