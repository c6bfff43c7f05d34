// One simulated PLC unit: Host Link command text in, reply text out. The
// limits come from the unit's model (model.cpp); the rules below cite the
// command references they follow.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "simulator.h"

namespace hlsim {
namespace {

// End codes a real PLC gives.
constexpr int kNormal = 0x00;
constexpr int kNotInRun = 0x01;
constexpr int kFormatError = 0x14;
constexpr int kEntryNumberError = 0x15;
constexpr int kNotSupported = 0x16;

const char* const kInstructions[] = {"TIM ", "TIMH", "CNT ", "CNTR", "TMS ", "TIMW", "CNTW", "TMHW"};

bool Decimal(std::string_view text, size_t at, size_t digits, int* value) {
  if (at + digits > text.size()) return false;
  int result = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  *value = result;
  return true;
}

// Data is written "in hexadecimal" with the digits 0-9 and A-F in every
// command reference; lower case is refused (end code 15) so that a host
// sending it finds out on the bench and not on a PLC that refuses it too.
bool Hex(std::string_view text, size_t at, size_t digits, unsigned* value) {
  if (at + digits > text.size()) return false;
  unsigned result = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    unsigned nibble;
    if (c >= '0' && c <= '9') nibble = unsigned(c - '0');
    else if (c >= 'A' && c <= 'F') nibble = unsigned(c - 'A' + 10);
    else return false;  // a PLC expects upper-case hex
    result = result * 16 + nibble;
  }
  *value = result;
  return true;
}

void AppendHex(std::string& out, unsigned value, int digits) {
  char buffer[16];
  (void)std::snprintf(buffer, sizeof buffer, "%0*X", digits, value);
  out += buffer;
}

bool AreaOfLetter(char letter, Area* area) {
  switch (letter) {
    case 'D': *area = Area::DM; return true;
    case 'R': *area = Area::IR; return true;
    case 'H': *area = Area::HR; return true;
    case 'L': *area = Area::LR; return true;
    case 'J': *area = Area::AR; return true;
    case 'C': *area = Area::TC; return true;
    default: return false;
  }
}

bool IsInstruction(std::string_view name) {
  return std::ranges::any_of(kInstructions, [&](const char* known) { return name == known; });
}

}  // namespace

int AreaSize(Area area) { return DefaultModel().Limits(area).size; }

Plc::Plc(const Model& unit_model) : model(&unit_model) {
  for (int a = 0; a < kAreaCount; ++a) memory_[a].assign(size_t(model->areas[a].size), 0);
  completion_flags.assign(size_t(model->timers), false);
  for (const char* name : kInstructions) set_values[name].assign(size_t(model->timers), 0);
}

std::string Plc::Handle(std::string_view command) {
  if (command.size() < 5) return "";  // too short to parse: a PLC stays silent
  const std::string echo(command.substr(0, 5));
  const std::string header(command.substr(3, 2));
  const std::string_view operands = command.substr(5);
  auto reply = [&](int code) {
    std::string out = echo;
    AppendHex(out, unsigned(code), 2);
    return out;
  };
  const bool writable = mode != Mode::Run;
  const int timers = model->timers;

  if (header == "XZ") return "";  // the abort is never answered
  // A header this model does not know: "IC" (CQM1H Programming Manual,
  // 6-5-38 Undefined Command).
  if (!model->Knows(header)) return std::string(command.substr(0, 3)) + "IC";
  Area area;
  if (header[0] == 'R' && AreaOfLetter(header[1], &area)) {
    // Read ranges per model; a count of 0000 reads all 10,000 DM words on a
    // C200HS (Operation Manual 11-3-6 note 1) and is out of range elsewhere;
    // C200HS DM 6656-6999 do not exist but read as 0000 (11-3-6 note 2).
    const AreaLimits& limits = model->Limits(area);
    int address, count;
    if (operands.size() != 8) return reply(kFormatError);
    if (!Decimal(operands, 0, 4, &address) || !Decimal(operands, 4, 4, &count)) return reply(kEntryNumberError);
    if (count == 0 && area == Area::DM && model->count_zero_reads_all_dm) count = limits.size;
    if (count < 1 || address + count > limits.size) return reply(kEntryNumberError);
    std::string out = reply(kNormal);
    for (int i = 0; i < count; ++i) {
      const int at = address + i;
      if (limits.Exists(at)) AppendHex(out, Word(area, at), 4);
      else if (limits.hole_reads_zero) out += "0000";
      else return reply(kEntryNumberError);
    }
    return out;
  }
  if (header[0] == 'W' && AreaOfLetter(header[1], &area)) {
    // Data beyond the area is an error and nothing is written (CQM1H 6-5-10
    // WL note); IR/SR words from ir_write_end on are accepted and left alone
    // (CQM1H 6-5-9 WR note).
    const AreaLimits& limits = model->Limits(area);
    int address;
    if (operands.size() < 8 || (operands.size() - 4) % 4 != 0) return reply(kFormatError);
    if (!Decimal(operands, 0, 4, &address)) return reply(kEntryNumberError);
    const int count = int(operands.size() - 4) / 4;
    int last = address + count;  // one past the last word written
    if (address >= limits.size) return reply(kEntryNumberError);
    if (area == Area::IR && model->ir_write_end < limits.size) last = std::min(last, model->ir_write_end);
    else if (last > limits.size) return reply(kEntryNumberError);
    for (int at = address; at < last; ++at)
      if (!limits.Exists(at)) return reply(kEntryNumberError);
    std::vector<uint16_t> values(static_cast<size_t>(count), 0);
    for (int i = 0; i < count; ++i) {
      unsigned value;
      if (!Hex(operands, 4 + 4 * size_t(i), 4, &value)) return reply(kEntryNumberError);
      values[size_t(i)] = uint16_t(value);
    }
    if (!writable) return reply(kNotInRun);
    for (int at = address; at < last; ++at) Word(area, at) = values[size_t(at - address)];
    // "When this command is used to write data to the PV area, the
    // Completion Flags for the timers/counters that are written will be
    // turned OFF" (C200HS Operation Manual 11-3-11 PV WRITE, note 1).
    if (area == Area::TC)
      for (int at = address; at < last; ++at) completion_flags[size_t(at)] = false;
    return reply(kNormal);
  }
  if (header == "RG") {
    int number, count;
    if (operands.size() != 8) return reply(kFormatError);
    if (!Decimal(operands, 0, 4, &number) || !Decimal(operands, 4, 4, &count) || count < 1 || number + count > timers)
      return reply(kEntryNumberError);
    std::string out = reply(kNormal);
    for (int i = 0; i < count; ++i) out += completion_flags[size_t(number) + size_t(i)] ? '1' : '0';
    return out;
  }
  if (header == "WG") {
    // TC STATUS WRITE: one character per timer/counter, "1" ON and "0" OFF,
    // in order from the beginning number (C200HS Operation Manual 11-3-12;
    // CQM1H Programming Manual 6-5-13). A character other than 0 or 1 is
    // refused with 15 and nothing is written (C200HX/HG/HE Operation
    // Manual 10-3-13 end codes: "the digits of write data aren't 0 or 1").
    int number;
    // A beginning number (4 digits) and at least one flag, or 14, format
    // error (the end codes of the same section).
    if (operands.size() < 5) return reply(kFormatError);
    if (!Decimal(operands, 0, 4, &number)) return reply(kEntryNumberError);
    const std::string_view flags = operands.substr(4);
    if (number + int(flags.size()) > timers) return reply(kEntryNumberError);
    if (flags.find_first_not_of("01") != std::string_view::npos) return reply(kEntryNumberError);
    if (!writable) return reply(kNotInRun);
    for (size_t i = 0; i < flags.size(); ++i) completion_flags[size_t(number) + i] = flags[i] == '1';
    return reply(kNormal);
  }
  if (header == "R#" || header == "W#") {
    const bool write = header[0] == 'W';
    if (operands.size() != (write ? 12u : 8u)) return reply(kFormatError);
    const std::string name(operands.substr(0, 4));
    int number;
    if (!Decimal(operands, 4, 4, &number) || number >= timers) return reply(kEntryNumberError);
    if (!IsInstruction(name)) return reply(kNotSupported);
    if (!write) {
      std::string out = reply(kNormal);
      AppendHex(out, set_values[name][size_t(number)], 4);
      return out;
    }
    unsigned value;
    if (!Hex(operands, 8, 4, &value)) return reply(kEntryNumberError);
    if (!writable) return reply(kNotInRun);
    set_values[name][size_t(number)] = uint16_t(value);
    return reply(kNormal);
  }
  if (header == "MS") {
    if (!operands.empty()) return reply(kFormatError);
    // Status word bits 9-8: 00 PROGRAM, 10 RUN, 11 MONITOR; the low byte
    // is the model's program area (model.cpp). The 16-character
    // message follows only when there is one: "When there is no message,
    // this parameter is omitted" (CPM2A/CPM2C/SRM1(-V2) Programming Manual,
    // 4-5 MS STATUS READ).
    unsigned status = mode == Mode::Program ? 0x0000 : mode == Mode::Run ? 0x0200 : 0x0300;
    status |= model->status_low_byte & 0xFF;
    std::string out = reply(kNormal);
    AppendHex(out, status, 4);
    if (!message.empty()) out += (message + std::string(16, ' ')).substr(0, 16);
    return out;
  }
  if (header == "TS") {
    // TEST: "returns, unaltered, one block of data"; no end code in the
    // reply; 122 characters at most (CPM1/CPM1A/SRM1 Programming Manual,
    // 6-3-29 TEST).
    if (operands.size() > size_t(model->test_text_max)) return reply(kFormatError);
    return echo + std::string(operands);
  }
  if (header == "MF") {
    int clear;
    if (operands.size() != 2) return reply(kFormatError);
    if (!Decimal(operands, 0, 2, &clear) || clear > 1) return reply(kEntryNumberError);
    std::string out = reply(kNormal);
    AppendHex(out, error_words[0], 4);
    AppendHex(out, error_words[1], 4);
    if (clear == 1) error_words[0] = error_words[1] = 0;  // 01 reads and clears
    return out;
  }
  if (header == "CR") {
    if (!operands.empty()) return reply(kFormatError);
    std::string out = reply(kNormal);
    for (uint16_t word : dm_buffer) AppendHex(out, word, 4);
    return out;
  }
  if (header == "SC") {
    int value;
    if (operands.size() != 2 || !Decimal(operands, 0, 2, &value)) return reply(kFormatError);
    switch (value) {
      case 0: mode = Mode::Program; break;
      case 2: mode = Mode::Monitor; break;
      case 3: mode = Mode::Run; break;
      default: return reply(kEntryNumberError);
    }
    return reply(kNormal);
  }
  // Listed for the model but not simulated.
  return std::string(command.substr(0, 3)) + "IC";
}

}  // namespace hlsim
