#include "gate.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

// The area-code questions are the driver's own (its address layer, header
// only): a host asks them as the driver does.
#include "address/address.h"

namespace hlpoll {

namespace {

constexpr int32_t kDmBufferWords = 8;
struct KindName {
  const char* name;
  Kind kind;
};
const KindName kKindNames[] = {{"word", Kind::Word},   {"16", Kind::Word},      {"digital", Kind::Digital},
                               {"bit", Kind::Digital}, {"float", Kind::Float},  {"long", Kind::Long},
                               {"32", Kind::Long},     {"string", Kind::String}};

bool ParseKind(const std::string& name, Kind* kind) {
  const auto* k = std::ranges::find_if(kKindNames, [&](const KindName& entry) { return name == entry.name; });
  if (k == std::end(kKindNames)) return false;
  *kind = k->kind;
  return true;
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
    std::ranges::transform(kKindNames, std::back_inserter(out), [](const KindName& k) { return std::string(k.name); });
    return out;
  }();
  return names;
}

std::string Configure(hltools::Channel& channel, Gate& gate, const std::string& forced_type, bool count_given) {
  GateDefinition definition{gate.text.c_str(), 0, -1, 1, {}};
  if (!forced_type.empty()) {
    if (!ParseKind(forced_type, &gate.kind)) return "unknown type " + forced_type;
    definition.gate_type = hltools::GateTypeOf(gate.kind);
    // A block takes the type it is given, but the block check and the
    // storage go by the address only: -T digital -c 3 001000 reads the
    // words DM 1000-1002.
    definition.block_size = gate.count;
    if (channel.Parse(definition) != KIV_OK) return channel.last_message();
  } else {
    // The single check takes exactly one type for a valid address, the one
    // the address asks for; for an invalid one every type is refused with
    // the same reason. A first parse (its type may not fit) finds the
    // address.
    hltools::QuietLog quiet;
    definition.gate_type = -1;
    channel.Parse(definition);
    definition.gate_type = hltools::NaturalType(definition.address);
    if (channel.Parse(definition) != KIV_OK) return channel.last_message();
    gate.kind = hltools::KindOfType(definition.gate_type);
  }
  const PlcAddress& a = definition.address;
  if (!count_given && kiv::AreaLetter(a.area) == kiv::kAreaDmBuffer) gate.count = kDmBufferWords;
  if (gate.count > 1 && definition.block_size != gate.count) {
    definition.block_size = gate.count;
    if (channel.Parse(definition) != KIV_OK) return channel.last_message();
  }
  gate.status = kiv::AreaLetter(a.area) == kiv::kAreaStatus;
  gate.storage.assign(hltools::StorageSize({a, definition.gate_type, gate.count}), 0);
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
        (void)std::snprintf(digits, sizeof digits, "%0*lld", int(length), static_cast<long long>(word(a.offset + i)));
        if (std::strlen(digits) != length) break;
        return t.substr(0, at) + digits + t.substr(at + length);
      }
  return t + "[" + std::to_string(i) + "]";
}

Value ElementValue(const Gate& gate, int32_t i) {
  const hltools::GateShape shape = gate.shape();
  Value v;
  if (hltools::ElementOf(shape) == hltools::Element::Text) {
    v.type = Value::Text;
    v.text = hltools::ElementText(shape, gate.storage.data(), i);
    return v;
  }
  // Shown as the storage holds it: a type forced onto a block does not
  // change how the driver keeps its elements.
  const double number = hltools::ElementNumber(shape, gate.storage.data(), i);
  switch (hltools::ElementOf(shape)) {
    case hltools::Element::Float:
      if (!std::isfinite(number)) {
        v.type = Value::NonFinite;
        v.text = std::isnan(number) ? "NaN" : number > 0 ? "Infinity" : "-Infinity";
      } else {
        char buffer[64];
        (void)std::snprintf(buffer, sizeof buffer, "%.7g", number);
        v.text = buffer;
      }
      break;
    case hltools::Element::Word:
      if (gate.kind == Kind::Word) {
        v.word = uint16_t(number);
        v.text = std::to_string(v.word);
        break;
      }
      [[fallthrough]];
    default: v.text = std::to_string(int64_t(number)); break;
  }
  return v;
}

std::string StoreValues(Gate& gate, const std::vector<std::string>& args) {
  const hltools::GateShape shape = gate.shape();
  // A type forced onto a block does not change how the driver keeps its
  // elements: text goes only where it keeps strings, numbers elsewhere.
  const bool text_storage = hltools::ElementOf(shape) == hltools::Element::Text;
  if ((gate.kind == Kind::String) != text_storage)
    return gate.text + " holds " + (text_storage ? "strings" : "numbers") + ", not the type given";
  if (text_storage) {
    if (args.size() != 1) return gate.text + " takes one string, " + std::to_string(args.size()) + " given";
    const std::string& text = args[0];
    if (!hltools::PutText(shape, gate.storage.data(), 0, text))
      return "'" + text + "' is longer than " + std::to_string(hltools::TextCapacity(shape)) + " characters";
    return "";
  }
  const std::vector<std::string> values = SplitValues(args);
  if (values.size() != size_t(gate.count))
    return gate.text + " takes " + std::to_string(gate.count) + " value(s), " + std::to_string(values.size()) +
           " given";
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string& text = values[i];
    std::string bad = "bad value '" + text + "' for " + gate.text;
    // strtol and friends take "" and leading blanks as 0 and skip them; a
    // value the user did not type must never be written.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return bad;
    double number;
    if (const auto range = hltools::RangeOf(gate.kind)) {
      long long value;
      if (!ParseInteger(text, &value)) return bad + " (an integer: decimal, or hexadecimal after 0x)";
      if (value < range->min || value > range->max)
        return bad + ": out of range " + std::to_string(range->min) + ".." + std::to_string(range->max) +
               (gate.kind == Kind::Word ? " (0x0000..0xFFFF)" : "");
      number = double(value);
    } else {
      char* end = nullptr;
      errno = 0;
      const float value = std::strtof(text.c_str(), &end);
      if (*end) return bad + " (a number)";
      if (errno == ERANGE && std::isinf(value)) return bad + ": out of range -3.4e38..3.4e38";
      number = double(value);
    }
    hltools::PutNumber(shape, gate.storage.data(), int32_t(i), number);
  }
  return "";
}

}  // namespace hlpoll
