// The state file: every unit's memory, mode and messages as text, one item
// per line, to save and load (and to show with "dump").
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "simulator_impl.h"

namespace hlsim {

namespace {

bool ParseMode(const std::string& text, Mode* mode) {
  static constexpr Mode kModes[] = {Mode::Program, Mode::Monitor, Mode::Run};
  const auto* m = std::ranges::find_if(kModes, [&](Mode each) { return text == ModeName(each); });
  if (m == std::end(kModes)) return false;
  *mode = *m;
  return true;
}

}  // namespace

bool ParseNumber(const std::string& text, int base, long min, long max, long* value) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0]))) return false;
  char* end = nullptr;
  errno = 0;
  const long result = std::strtol(text.c_str(), &end, base);
  if (*end != '\0' || errno != 0 || result < min || result > max) return false;
  *value = result;
  return true;
}

// Set-value names are four characters with blanks; in text "_" stands for
// a blank, and a short name is filled up with blanks.
std::string InstructionName(std::string text) {
  for (char& c : text) c = c == '_' ? ' ' : char(toupper(static_cast<unsigned char>(c)));
  while (text.size() < 4) text += ' ';
  return text;
}

std::string TextName(std::string name) {
  std::ranges::replace(name, ' ', '_');
  return name;
}

// Applies one item of state to a unit: "mode NAME", "AREA ADDR HEX...",
// "FLAG N 0|1", "SV NAME N HEX", "HSB I HEX", "ERROR HEX HEX". Returns ""
// or what is wrong. Nothing is changed when the item is wrong.
std::string ApplyItem(Plc& plc, const std::string& kind_text, std::istream& in) {
  std::string upper = kind_text;
  std::ranges::transform(upper, upper.begin(), [](char c) { return char(toupper(static_cast<unsigned char>(c))); });
  if (upper == "MESSAGE") {  // the rest of the line, blanks and all
    std::string text;
    std::getline(in >> std::ws, text);
    std::ranges::replace(text, '_', ' ');
    if (text.size() > 16) return "a message is at most 16 characters";
    if (std::ranges::any_of(text, [](char c) { return c < 0x20 || c > 0x7E; })) return "a message is printable ASCII";
    plc.message = text;
    return "";
  }
  const int timers = plc.model->timers;
  std::vector<std::string> args;
  for (std::string arg; in >> arg;) args.push_back(arg);
  long a, b;
  Area area;
  if (upper == "MODE") {
    Mode mode;
    if (args.size() != 1 || !ParseMode(args[0], &mode)) return "mode is program, monitor or run";
    plc.mode = mode;
    return "";
  }
  if (ParseArea(upper, &area)) {
    const AreaLimits& limits = plc.model->Limits(area);
    if (args.size() < 2 || !ParseNumber(args[0], 10, 0, limits.size - 1, &a))
      return "expected ADDRESS (decimal, within the area) and hex words";
    for (long at = a; at < a + long(args.size()) - 1; ++at)
      if (!limits.Exists(int(at))) return "word " + std::to_string(at) + " does not exist on this model";
    std::vector<uint16_t> values;
    for (size_t i = 1; i < args.size(); ++i) {
      if (!ParseNumber(args[i], 16, 0, 0xFFFF, &b)) return "bad word '" + args[i] + "' (hex, 0-FFFF)";
      values.push_back(uint16_t(b));
    }
    for (size_t i = 0; i < values.size(); ++i) plc.Word(area, int(a + long(i))) = values[i];
    return "";
  }
  if (upper == "FLAG") {
    if (args.size() != 2 || !ParseNumber(args[0], 10, 0, timers - 1, &a) || !ParseNumber(args[1], 10, 0, 1, &b))
      return "expected NUMBER (0-" + std::to_string(timers - 1) + ") and 0 or 1";
    plc.completion_flags[size_t(a)] = b != 0;
    return "";
  }
  if (upper == "SV") {
    if (args.size() != 3) return "expected NAME NUMBER HEX";
    auto it = plc.set_values.find(InstructionName(args[0]));
    if (it == plc.set_values.end()) return "unknown instruction '" + args[0] + "'";
    if (!ParseNumber(args[1], 10, 0, timers - 1, &a) || !ParseNumber(args[2], 16, 0, 0xFFFF, &b))
      return "expected NAME NUMBER (0-" + std::to_string(timers - 1) + ") HEX";
    it->second[size_t(a)] = uint16_t(b);
    return "";
  }
  if (upper == "HSB") {
    if (args.size() != 2 || !ParseNumber(args[0], 10, 0, 7, &a) || !ParseNumber(args[1], 16, 0, 0xFFFF, &b))
      return "expected INDEX (0-7) and HEX";
    plc.dm_buffer[a] = uint16_t(b);
    return "";
  }
  if (upper == "ERROR") {
    if (args.size() != 2 || !ParseNumber(args[0], 16, 0, 0xFFFF, &a) || !ParseNumber(args[1], 16, 0, 0xFFFF, &b))
      return "expected two hex words";
    plc.error_words[0] = uint16_t(a);
    plc.error_words[1] = uint16_t(b);
    return "";
  }
  return "unknown item '" + kind_text + "'";
}

bool ParseUnitKey(const std::string& text, long* key) {
  const size_t colon = text.find(':');
  long line = 0, unit;
  if (colon != std::string::npos && !ParseNumber(text.substr(0, colon), 10, 0, 999, &line)) return false;
  if (!ParseNumber(colon == std::string::npos ? text : text.substr(colon + 1), 10, 0, 99, &unit)) return false;
  *key = line * 100 + unit;
  return true;
}

std::string UnitKeyText(int key) {
  char text[24];
  if (key < 100) (void)std::snprintf(text, sizeof text, "%02d", key);
  else (void)std::snprintf(text, sizeof text, "%d:%02d", key / 100, key % 100);
  return text;
}

std::string Hex4(unsigned value) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04X", value & 0xFFFF);
  return text;
}

std::string Simulator::Describe(int unit) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Plc& plc = impl_->UnitOf(unit);
  const std::string u = UnitKeyText(unit);
  const char* const name = u.c_str();
  std::ostringstream out;
  char line[96];
  (void)std::snprintf(line, sizeof line, "%s mode %s\n", name, ModeName(plc.mode));
  out << line;
  for (int a = 0; a < kAreaCount; ++a)
    for (int i = 0; i < plc.model->areas[a].size; ++i)
      if (plc.model->areas[a].Exists(i) && plc.Word(Area(a), i) != 0) {
        (void)std::snprintf(line, sizeof line, "%s %s %d %04X\n", name, AreaName(Area(a)), i, plc.Word(Area(a), i));
        out << line;
      }
  for (size_t i = 0; i < plc.completion_flags.size(); ++i)
    if (plc.completion_flags[i]) {
      (void)std::snprintf(line, sizeof line, "%s FLAG %zu 1\n", name, i);
      out << line;
    }
  for (const auto& [sv, values] : plc.set_values)
    for (size_t i = 0; i < values.size(); ++i)
      if (values[i] != 0) {
        (void)std::snprintf(line, sizeof line, "%s SV %s %zu %04X\n", u.c_str(), TextName(sv).c_str(), i, values[i]);
        out << line;
      }
  for (int i = 0; i < 8; ++i)
    if (plc.dm_buffer[i] != 0) {
      (void)std::snprintf(line, sizeof line, "%s HSB %d %04X\n", name, i, plc.dm_buffer[i]);
      out << line;
    }
  if (!plc.message.empty()) out << name << " MESSAGE " << TextName(plc.message) << "\n";
  (void)std::snprintf(line, sizeof line, "%s ERROR %04X %04X\n", name, plc.error_words[0], plc.error_words[1]);
  out << line;
  return out.str();
}

bool Simulator::Save(const std::string& path) const {
  std::vector<int> unit_numbers;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (size_t l = 0; l < impl_->ports.size(); ++l)
      std::ranges::transform(impl_->ports[l]->units, std::back_inserter(unit_numbers),
                             [&](const auto& entry) { return int(l) * 100 + entry.first; });
  }
  std::string text =
      "# hostlink-sim state: UNIT ITEM ...; words and set values in hex, addresses in decimal;\n"
      "# only non-zero words and flags are listed; '_' stands for a blank in a set-value name\n";
  for (int unit : unit_numbers) text += Describe(unit);
  // Written beside the file and renamed over it, so that a failed save
  // leaves the previous file whole.
  const std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    if (!file) return false;
    file << text;
    file.flush();
    if (!file) {
      unlink(temporary.c_str());
      return false;
    }
  }
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool Simulator::Load(const std::string& path, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::map<int, Plc> loaded;  // fresh units, filled from the file
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    std::istringstream in(line);
    std::string unit_text;
    if (!(in >> unit_text) || unit_text[0] == '#') continue;
    long unit;
    std::string what;
    if (!ParseUnitKey(unit_text, &unit)) {
      what = "bad unit '" + unit_text + "'";
    } else {
      std::string kind;
      const Model* model = nullptr;
      {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->Serves(int(unit))) model = impl_->UnitOf(int(unit)).model;
      }
      if (!model) what = "unit " + unit_text + " is not served";
      else if (!(in >> kind)) what = "nothing after the unit";
      else what = ApplyItem(loaded.try_emplace(int(unit), *model).first->second, kind, in);
    }
    if (!what.empty()) {
      // Built once, as the loop ends.
      // NOLINTNEXTLINE(performance-inefficient-string-concatenation)
      if (error) *error = path + ":" + std::to_string(number) + ": " + what;
      return false;
    }
  }
  if (file.bad()) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& [unit, plc] : loaded) impl_->UnitOf(unit) = std::move(plc);
  return true;
}

}  // namespace hlsim
