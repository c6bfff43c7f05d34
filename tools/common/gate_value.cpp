#include "gate_value.h"

#include <algorithm>
#include <climits>
#include <cstring>

// The area-code questions are the driver's own (its address layer, header
// only): the tools ask them as the driver does.
#include "address/address.h"

namespace hltools {

namespace {

// Where element i starts, and how many bytes it takes.
size_t Offset(const GateShape& shape, int32_t i) {
  const size_t at = size_t(i);
  switch (ElementOf(shape)) {
    case Element::Word: return shape.count == 1 ? 2 : 2 * at;
    case Element::Flag: return at;
    case Element::Float:
    case Element::Long:
    case Element::LongBcd: return 4 * at;
    case Element::Text: return KIV_STRING_SLOT_SIZE * at;
  }
  return 0;
}

}  // namespace

int32_t GateTypeOf(GateKind kind) {
  switch (kind) {
    case GateKind::Word: return KIV_GATE_16BIT_0;
    case GateKind::Digital: return KIV_GATE_DIGITAL;
    case GateKind::Float: return KIV_GATE_FLOAT;
    case GateKind::Long: return KIV_GATE_32BIT_4;
    case GateKind::String: return KIV_GATE_STRING;
  }
  return KIV_GATE_16BIT_0;
}

GateKind KindOfType(int32_t gate_type) {
  if (kiv::IsGateDigital(gate_type)) return GateKind::Digital;
  if (kiv::IsGateFloat(gate_type)) return GateKind::Float;
  if (kiv::IsGate32Bit(gate_type)) return GateKind::Long;
  if (kiv::IsGateString(gate_type)) return GateKind::String;
  return GateKind::Word;
}

int32_t NaturalType(const PlcAddress& a) {
  if (a.bit != -1 || kiv::IsTimerStatus(a.area)) return KIV_GATE_DIGITAL;
  if (kiv::IsString(a.area)) return KIV_GATE_STRING;
  if (kiv::IsFloatKind(a.area)) return KIV_GATE_FLOAT;
  if (kiv::IsLongKind(a.area) || kiv::IsLongBcdKind(a.area)) return KIV_GATE_32BIT_4;
  return KIV_GATE_16BIT_0;
}

std::optional<IntegerRange> RangeOf(GateKind kind) {
  switch (kind) {
    case GateKind::Word: return IntegerRange{-32768, 0xFFFF};
    case GateKind::Digital: return IntegerRange{0, 1};
    case GateKind::Long: return IntegerRange{INT32_MIN, UINT32_MAX};
    case GateKind::Float:
    case GateKind::String: break;
  }
  return std::nullopt;
}

Element ElementOf(const GateShape& shape) {
  const PlcAddress& a = shape.address;
  // A single gate goes by its type where the driver's single path does
  // (strings); a block by its address, as the driver's block path does.
  const bool single = shape.count == 1;
  if (single ? kiv::IsGateString(shape.gate_type) : kiv::IsString(a.area)) return Element::Text;
  if (single ? a.width == 32 : kiv::Is32BitKind(a.area)) {
    if (kiv::IsLongBcdKind(a.area)) return Element::LongBcd;
    if (kiv::IsLongKind(a.area)) return Element::Long;
    return Element::Float;
  }
  if (!single && a.width == 8) return Element::Flag;
  return Element::Word;
}

size_t StorageSize(const GateShape& shape) {
  const size_t count = size_t(std::max<int32_t>(shape.count, 1));
  size_t size = 0;
  switch (ElementOf(shape)) {
    case Element::Word: size = shape.count == 1 ? 4 : 2 * count; break;
    case Element::Flag: size = count; break;
    case Element::Float:
    case Element::Long:
    case Element::LongBcd: size = 4 * count; break;
    case Element::Text: size = shape.count == 1 ? TextCapacity(shape) + 1 : size_t(KIV_STRING_SLOT_SIZE) * count; break;
  }
  return std::max<size_t>(size, 4);
}

size_t TextCapacity(const GateShape& shape) {
  if (ElementOf(shape) != Element::Text) return 0;
  const size_t length = kiv::StringLength(shape.address.area);
  return shape.count == 1 ? length : std::min<size_t>(length, KIV_STRING_SLOT_SIZE - 1);
}

double ElementNumber(const GateShape& shape, const uint8_t* data, int32_t i) {
  const uint8_t* at = data + Offset(shape, i);
  switch (ElementOf(shape)) {
    case Element::Word: {
      uint16_t value;
      std::memcpy(&value, at, 2);
      return value;
    }
    case Element::Flag: return *at;
    case Element::Float: {
      float value;
      std::memcpy(&value, at, 4);
      return double(value);
    }
    case Element::Long:
    case Element::LongBcd: {
      uint32_t value;
      std::memcpy(&value, at, 4);
      return ElementOf(shape) == Element::Long ? double(int32_t(value)) : double(value);
    }
    case Element::Text: break;
  }
  return 0;
}

std::string ElementText(const GateShape& shape, const uint8_t* data, int32_t i) {
  if (ElementOf(shape) != Element::Text) return "";
  const char* at = reinterpret_cast<const char*>(data + Offset(shape, i));
  return std::string(at, strnlen(at, TextCapacity(shape) + 1));
}

void PutNumber(const GateShape& shape, uint8_t* data, int32_t i, double value) {
  uint8_t* at = data + Offset(shape, i);
  switch (ElementOf(shape)) {
    case Element::Word: {
      const auto word = uint16_t(int64_t(value));
      std::memcpy(at, &word, 2);
      break;
    }
    case Element::Flag: *at = uint8_t(int64_t(value)); break;
    case Element::Float: {
      const auto number = float(value);
      std::memcpy(at, &number, 4);
      break;
    }
    case Element::Long:
    case Element::LongBcd: {
      const auto word = uint32_t(int64_t(value));
      std::memcpy(at, &word, 4);
      break;
    }
    case Element::Text: break;
  }
}

bool PutText(const GateShape& shape, uint8_t* data, int32_t i, const std::string& text) {
  const size_t capacity = TextCapacity(shape);
  if (ElementOf(shape) != Element::Text || text.size() > capacity) return false;
  uint8_t* at = data + Offset(shape, i);
  std::fill(at, at + capacity + 1, 0);
  std::copy(text.begin(), text.end(), at);
  return true;
}

}  // namespace hltools
