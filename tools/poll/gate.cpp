#include "gate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

// The area-code questions are the driver's own (its address layer, header
// only): a host asks them as the driver does.
#include "address/address.h"

namespace hlpoll {

namespace {

constexpr int32_t kDmBufferWords = 8;

int32_t TypeOf(Kind kind) {
  switch (kind) {
    case Kind::Word: return KIV_GATE_16BIT_0;
    case Kind::Digital: return KIV_GATE_DIGITAL;
    case Kind::Float: return KIV_GATE_FLOAT;
    case Kind::Long: return KIV_GATE_32BIT_4;
    case Kind::String: return KIV_GATE_STRING;
  }
  return KIV_GATE_16BIT_0;
}

const struct {
  const char* name;
  Kind kind;
} kKindNames[] = {{"word", Kind::Word},   {"16", Kind::Word},   {"digital", Kind::Digital}, {"bit", Kind::Digital},
                  {"float", Kind::Float}, {"long", Kind::Long}, {"32", Kind::Long},         {"string", Kind::String}};

bool ParseKind(const std::string& name, Kind* kind) {
  for (const auto& k : kKindNames)
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  return false;
}

uint16_t Word16(const Gate& gate, size_t i) {
  uint16_t value;
  std::memcpy(&value, gate.storage.data() + (gate.count == 1 ? 2 : 2 * i), 2);
  return value;
}

uint32_t Word32(const Gate& gate, size_t i) {
  uint32_t value;
  std::memcpy(&value, gate.storage.data() + 4 * i, 4);
  return value;
}

std::vector<std::string> SplitValues(const std::vector<std::string>& args) {
  std::vector<std::string> values;
  for (const std::string& arg : args) {
    size_t from = 0;
    for (;;) {
      const size_t comma = arg.find(',', from);
      values.push_back(arg.substr(from, comma - from));
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
  }
  return values;
}

// Decimal, or hexadecimal after "0x"; never octal, so that 010 is ten.
bool ParseInteger(const std::string& text, long long* value) {
  const size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
  const bool hex = text.size() > digits + 2 && text[digits] == '0' && (text[digits + 1] | 0x20) == 'x';
  if (text.size() == digits || !std::isalnum(static_cast<unsigned char>(text[digits]))) return false;
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, hex ? 16 : 10);
  return *end == 0 && errno == 0;
}

}  // namespace

const std::vector<std::string>& KindNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& k : kKindNames) out.push_back(k.name);
    return out;
  }();
  return names;
}

std::string Configure(hltools::Channel& channel, Gate& gate, const std::string& forced_type, bool count_given) {
  GateDefinition definition{gate.text.c_str(), 0, -1, 1, {}};
  std::string refusal;
  if (!forced_type.empty()) {
    if (!ParseKind(forced_type, &gate.kind)) return "unknown type " + forced_type;
    definition.gate_type = TypeOf(gate.kind);
    // A block takes the type it is given (the block check looks at the
    // address only): -T float -c 2 001000 reads DM 1000-1003 as floats.
    definition.block_size = gate.count;
    if (channel.Parse(definition) != KIV_OK) return channel.last_message();
  } else {
    // The single check takes exactly one type for a valid address; for an
    // invalid one every type is refused with the same reason.
    hltools::QuietLog quiet;
    bool accepted = false;
    for (Kind kind : {Kind::Word, Kind::Digital, Kind::Float, Kind::Long, Kind::String}) {
      definition.gate_type = TypeOf(kind);
      if (channel.Parse(definition) == KIV_OK) {
        gate.kind = kind;
        accepted = true;
        break;
      }
      if (refusal.empty()) refusal = channel.last_message();
    }
    if (!accepted) return refusal;
  }
  const PlcAddress& a = definition.address;
  if (!count_given && kiv::AreaLetter(a.area) == kiv::kAreaDmBuffer) gate.count = kDmBufferWords;
  if (gate.count > 1 && definition.block_size != gate.count) {
    definition.block_size = gate.count;
    if (channel.Parse(definition) != KIV_OK) return channel.last_message();
  }
  gate.long_bcd = kiv::IsLongBcdKind(a.area);
  gate.status = kiv::AreaLetter(a.area) == kiv::kAreaStatus;
  const uint32_t string_length = kiv::IsString(a.area) ? kiv::StringLength(a.area) : 0;
  size_t size = 4;
  if (gate.count > 1) size = size_t(gate.count) * (gate.kind == Kind::String ? KIV_STRING_SLOT_SIZE : 4);
  else if (gate.kind == Kind::String) size = string_length + 1;
  gate.storage.assign(std::max<size_t>(size, 4), 0);
  gate.io = GateIo{gate.text.c_str(), 0, a, definition.gate_type, gate.count, 0, gate.storage.data(), 0};
  return "";
}

std::string ElementAddress(const Gate& gate, int32_t i) {
  if (gate.count == 1) return gate.text;
  // The text names the first word; the parsed offset counts elements (32-bit
  // values, string slots), so element i starts at word (offset + i) times
  // the words of one element, as the driver computes it. The word field is
  // the first run of digits after the unit that spells the first word.
  const PlcAddress& a = gate.io.address;
  auto word = [&](int64_t element) { return kiv::ElementWords(a.area, element); };
  const int64_t first = word(a.offset);
  const std::string& t = gate.text;
  if (kiv::AreaLetter(a.area) != kiv::kAreaDmBuffer)
    for (size_t at = 2; at < t.size(); ++at)
      for (size_t length = 4; length >= 1; --length) {
        if (at + length > t.size()) continue;
        const std::string field = t.substr(at, length);
        if (!std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        if (std::stoll(field) != first) continue;
        char digits[24];
        std::snprintf(digits, sizeof digits, "%0*lld", int(length), static_cast<long long>(word(a.offset + i)));
        if (std::strlen(digits) != length) break;
        return t.substr(0, at) + digits + t.substr(at + length);
      }
  return t + "[" + std::to_string(i) + "]";
}

Value ElementValue(const Gate& gate, int32_t index) {
  const size_t i = size_t(index);
  Value v;
  switch (gate.kind) {
    case Kind::Word:
      v.word = Word16(gate, i);
      v.text = std::to_string(v.word);
      break;
    case Kind::Digital: v.text = std::to_string(gate.count > 1 ? gate.storage[i] : Word16(gate, i)); break;
    case Kind::Float: {
      float value;
      std::memcpy(&value, gate.storage.data() + 4 * i, 4);
      if (!std::isfinite(value)) {
        v.type = Value::NonFinite;
        v.text = std::isnan(value) ? "NaN" : value > 0 ? "Infinity" : "-Infinity";
      } else {
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%.7g", double(value));
        v.text = buffer;
      }
      break;
    }
    case Kind::Long:
      v.text = gate.long_bcd ? std::to_string(Word32(gate, i)) : std::to_string(int32_t(Word32(gate, i)));
      break;
    case Kind::String:
      v.type = Value::Text;
      v.text = reinterpret_cast<const char*>(gate.storage.data() + (gate.count == 1 ? 0 : KIV_STRING_SLOT_SIZE * i));
      break;
  }
  return v;
}

std::string StoreValues(Gate& gate, const std::vector<std::string>& args) {
  if (gate.kind == Kind::String) {
    if (args.size() != 1) return gate.text + " takes one string, " + std::to_string(args.size()) + " given";
    const std::string& text = args[0];
    const size_t length = gate.storage.size() - 1;
    if (text.size() > length) return "'" + text + "' is longer than " + std::to_string(length) + " characters";
    std::fill(gate.storage.begin(), gate.storage.end(), 0);
    std::memcpy(gate.storage.data(), text.data(), text.size());
    return "";
  }
  const std::vector<std::string> values = SplitValues(args);
  if (values.size() != size_t(gate.count))
    return gate.text + " takes " + std::to_string(gate.count) + " value(s), " + std::to_string(values.size()) +
           " given";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& text = values[i];
    const std::string bad = "bad value '" + text + "' for " + gate.text;
    // strtol and friends take "" and leading blanks as 0 and skip them; a
    // value the user did not type must never be written.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return bad;
    switch (gate.kind) {
      case Kind::Word:
      case Kind::Digital: {
        long long value;
        const long long min = gate.kind == Kind::Word ? -32768 : 0;
        const long long max = gate.kind == Kind::Digital ? 1 : 0xFFFF;
        if (!ParseInteger(text, &value)) return bad + " (an integer: decimal, or hexadecimal after 0x)";
        if (value < min || value > max)
          return bad + ": out of range " + std::to_string(min) + ".." + std::to_string(max) +
                 (gate.kind == Kind::Word ? " (0x0000..0xFFFF)" : "");
        const uint16_t word = uint16_t(value);
        if (gate.count == 1) std::memcpy(gate.storage.data() + 2, &word, 2);
        else if (gate.io.address.width == 8) gate.storage[i] = uint8_t(word);
        else std::memcpy(gate.storage.data() + 2 * i, &word, 2);
        break;
      }
      case Kind::Float: {
        char* end = nullptr;
        errno = 0;
        const float value = std::strtof(text.c_str(), &end);
        if (*end) return bad + " (a number)";
        if (errno == ERANGE && std::isinf(value)) return bad + ": out of range -3.4e38..3.4e38";
        std::memcpy(gate.storage.data() + 4 * i, &value, 4);
        break;
      }
      case Kind::Long: {
        long long value;
        if (!ParseInteger(text, &value)) return bad + " (an integer: decimal, or hexadecimal after 0x)";
        if (value < INT32_MIN || value > UINT32_MAX)
          return bad + ": out of range " + std::to_string(INT32_MIN) + ".." + std::to_string(UINT32_MAX);
        const uint32_t word = uint32_t(value);
        std::memcpy(gate.storage.data() + 4 * i, &word, 4);
        break;
      }
      case Kind::String: break;
    }
  }
  return "";
}

}  // namespace hlpoll
