// Register encodings of tag values and the cutting of a request by the
// tags it touches (see tag_registers.h).
#include "tag_registers.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numeric>
#include <utility>

#include "config.h"

namespace gw {

namespace {

constexpr std::array<std::pair<RegisterType, const char*>, 7> kTypes{{
    {RegisterType::Bool, "bool"},
    {RegisterType::Int16, "int16"},
    {RegisterType::UInt16, "uint16"},
    {RegisterType::Int32, "int32"},
    {RegisterType::UInt32, "uint32"},
    {RegisterType::Float32, "float32"},
    {RegisterType::String, "string"},
}};

constexpr std::array<std::pair<WordOrder, const char*>, 4> kOrders{{
    {WordOrder::ABCD, "ABCD"},
    {WordOrder::CDAB, "CDAB"},
    {WordOrder::BADC, "BADC"},
    {WordOrder::DCBA, "DCBA"},
}};

template <typename Enum, size_t N>
const char* NameIn(const std::array<std::pair<Enum, const char*>, N>& names, Enum value) {
  const auto it = std::ranges::find(names, value, &std::pair<Enum, const char*>::first);
  return it == names.end() ? "?" : it->second;
}

template <typename Enum, size_t N>
std::optional<Enum> ParseIn(const std::array<std::pair<Enum, const char*>, N>& names, std::string_view text) {
  const auto it = std::ranges::find_if(names, [&](const auto& entry) { return text == entry.second; });
  if (it == names.end()) return std::nullopt;
  return it->first;
}

// A number rounded and held within [min, max]; NaN is 0.
double Saturate(double value, double min, double max) {
  if (std::isnan(value)) return 0;
  return std::clamp(std::round(value), min, max);
}

uint16_t Swap(uint16_t word) { return uint16_t(word << 8 | word >> 8); }

// The 32 bits ABCD into two registers in the order's layout, and back.
void Put32(WordOrder order, uint32_t bits, uint16_t* registers) {
  const auto high = uint16_t(bits >> 16), low = uint16_t(bits & 0xFFFF);
  switch (order) {
    case WordOrder::ABCD: registers[0] = high, registers[1] = low; break;
    case WordOrder::CDAB: registers[0] = low, registers[1] = high; break;
    case WordOrder::BADC: registers[0] = Swap(high), registers[1] = Swap(low); break;
    case WordOrder::DCBA: registers[0] = Swap(low), registers[1] = Swap(high); break;
  }
}

uint32_t Get32(WordOrder order, const uint16_t* registers) {
  uint16_t high = 0, low = 0;
  switch (order) {
    case WordOrder::ABCD: high = registers[0], low = registers[1]; break;
    case WordOrder::CDAB: low = registers[0], high = registers[1]; break;
    case WordOrder::BADC: high = Swap(registers[0]), low = Swap(registers[1]); break;
    case WordOrder::DCBA: low = Swap(registers[0]), high = Swap(registers[1]); break;
  }
  return uint32_t(high) << 16 | low;
}

}  // namespace

const char* RegisterTypeName(RegisterType type) { return NameIn(kTypes, type); }
std::optional<RegisterType> ParseRegisterType(std::string_view name) { return ParseIn(kTypes, name); }
const char* WordOrderName(WordOrder order) { return NameIn(kOrders, order); }
std::optional<WordOrder> ParseWordOrder(std::string_view name) { return ParseIn(kOrders, name); }

int RegistersPer(RegisterType type) {
  return type == RegisterType::Int32 || type == RegisterType::UInt32 || type == RegisterType::Float32 ? 2 : 1;
}

int StringRegisters(int characters) { return (characters + 1) / 2; }

RegisterType DefaultRegisterType(ValueType type) {
  switch (type) {
    case ValueType::Bool: return RegisterType::Bool;
    case ValueType::Int16: return RegisterType::Int16;
    case ValueType::UInt16: return RegisterType::UInt16;
    case ValueType::Int32: return RegisterType::Int32;
    case ValueType::UInt32: return RegisterType::UInt32;
    case ValueType::String: return RegisterType::String;
    case ValueType::Float32:
    case ValueType::Double: break;
  }
  return RegisterType::Float32;
}

void EncodeNumber(RegisterType type, WordOrder order, double value, uint16_t* registers) {
  switch (type) {
    case RegisterType::Bool: registers[0] = !std::isnan(value) && value != 0 ? 1 : 0; break;
    case RegisterType::Int16: registers[0] = uint16_t(int16_t(Saturate(value, -32768, 32767))); break;
    case RegisterType::UInt16: registers[0] = uint16_t(Saturate(value, 0, 65535)); break;
    case RegisterType::Int32:
      Put32(order, uint32_t(int32_t(Saturate(value, -2147483648.0, 2147483647.0))), registers);
      break;
    case RegisterType::UInt32: Put32(order, uint32_t(Saturate(value, 0, 4294967295.0)), registers); break;
    case RegisterType::Float32: Put32(order, std::bit_cast<uint32_t>(float(value)), registers); break;
    case RegisterType::String: registers[0] = 0; break;
  }
}

double DecodeNumber(RegisterType type, WordOrder order, const uint16_t* registers) {
  switch (type) {
    case RegisterType::Bool: return registers[0] != 0 ? 1 : 0;
    case RegisterType::Int16: return int16_t(registers[0]);
    case RegisterType::UInt16: return registers[0];
    case RegisterType::Int32: return int32_t(Get32(order, registers));
    case RegisterType::UInt32: return Get32(order, registers);
    case RegisterType::Float32: return std::bit_cast<float>(Get32(order, registers));
    case RegisterType::String: break;
  }
  return 0;
}

void EncodeText(const std::string& text, int registers, uint16_t* out) {
  const auto at = [&](size_t i) { return i < text.size() ? uint8_t(text[i]) : uint8_t(0); };
  for (size_t i = 0; i < size_t(std::max(registers, 0)); ++i) out[i] = uint16_t(at(2 * i) << 8 | at(2 * i + 1));
}

std::string DecodeText(const uint16_t* registers, int count) {
  std::string text;
  for (int i = 0; i < count; ++i)
    for (const auto c : {char(registers[i] >> 8), char(registers[i] & 0xFF)}) {
      if (c == '\0') return text;
      text += c;
    }
  return text;
}

std::vector<TagSpan> CutByTags(const std::vector<TagPlacement>& tags, ModbusTable table, int start, int count) {
  std::vector<TagSpan> spans;
  int address = start;
  while (address < start + count) {
    const auto holds = [&](const TagPlacement& t) {
      return t.table == table && address >= t.address && address < t.address + t.registers;
    };
    TagSpan span;
    span.offset = address - start;
    if (const auto t = std::ranges::find_if(tags, holds); t != tags.end()) {
      span.tag = &*t;
      span.first = address - t->address;
      span.count = std::min(start + count, t->address + t->registers) - address;
    } else {
      // Up to the next tag that begins inside the request.
      const int end =
          std::accumulate(tags.begin(), tags.end(), start + count, [&](int reach, const TagPlacement& next) {
            return next.table == table && next.address > address && next.address < reach ? next.address : reach;
          });
      span.first = address;
      span.count = end - address;
    }
    spans.push_back(span);
    address += span.count;
  }
  return spans;
}

}  // namespace gw
