#include "faults.h"

#include <algorithm>
#include <iterator>

namespace hlsim {

const FaultInfo kFaultTable[13] = {
    {FaultKind::NoReply, "no-reply", "the command is executed, the reply never comes", true, false},
    {FaultKind::LateReply, "late-reply", "the reply comes after delay=MS (default 3000)", false, false},
    {FaultKind::BadFcs, "bad-fcs", "the reply's FCS is wrong", true, false},
    {FaultKind::LowerCaseFcs, "lower-case-fcs", "the reply's FCS in lower-case hex (still right)", true, false},
    {FaultKind::WrongUnit, "wrong-unit", "the reply names another unit", true, false},
    {FaultKind::WrongHeader, "wrong-header", "the reply names another header", true, false},
    {FaultKind::EndCode, "end-code", "not executed; the reply carries code=HH (default 15)", true, false},
    {FaultKind::UndefinedCommand, "ic", "the IC reply (undefined command)", false, false},
    {FaultKind::Truncated, "truncated", "half the reply, then nothing", true, false},
    {FaultKind::GarbageBefore, "garbage-before", "noise bytes before the reply", true, false},
    {FaultKind::GarbageAfter, "garbage-after", "noise bytes after the reply", true, false},
    {FaultKind::StallDelimiter, "stall-delimiter", "an intermediate command frame gets no CR back", false, true},
    {FaultKind::LineVanish, "line-vanish", "the line disappears mid-reply (a pulled adapter)", false, false},
};

const FaultKind kAllFaultKinds[13] = {
    FaultKind::NoReply,    FaultKind::LateReply,     FaultKind::BadFcs,       FaultKind::LowerCaseFcs,
    FaultKind::WrongUnit,  FaultKind::WrongHeader,   FaultKind::EndCode,      FaultKind::UndefinedCommand,
    FaultKind::Truncated,  FaultKind::GarbageBefore, FaultKind::GarbageAfter, FaultKind::StallDelimiter,
    FaultKind::LineVanish,
};

namespace {
const FaultInfo& Info(FaultKind kind) {
  const auto* info = std::ranges::find(kFaultTable, kind, &FaultInfo::kind);
  return info == std::end(kFaultTable) ? kFaultTable[0] : *info;
}
}  // namespace

const char* FaultName(FaultKind kind) { return Info(kind).name; }

bool ParseFaultKind(std::string_view name, FaultKind* kind) {
  const auto* info = std::ranges::find_if(kFaultTable, [&](const FaultInfo& i) { return name == i.name; });
  if (info == std::end(kFaultTable)) return false;
  *kind = info->kind;
  return true;
}

std::string FaultHelp() {
  std::string out;
  for (const FaultInfo& info : kFaultTable) {
    std::string name = info.name;
    name.resize(18, ' ');
    out += "      " + name + info.effect + "\n";
  }
  return out;
}

void FaultBook::Arm(const Fault& fault) {
  if (fault.count == 0) return;  // hits nothing
  armed_.push_back(fault);
}

bool FaultBook::Pick(int unit, std::string_view header, bool per_frame, double fault_rate, std::mt19937_64& random,
                     Fault* picked) {
  for (auto it = armed_.begin(); it != armed_.end(); ++it) {
    if (Info(it->kind).per_frame != per_frame) continue;
    if (!it->header.empty() && it->header != header) continue;
    if (it->unit >= 0 && it->unit != unit) continue;
    if (it->probability < 1.0 && std::uniform_real_distribution<double>(0, 1)(random) >= it->probability) continue;
    *picked = *it;
    if (it->count > 0 && --it->count == 0) armed_.erase(it);
    return true;
  }
  if (per_frame || fault_rate <= 0) return false;
  if (std::uniform_real_distribution<double>(0, 1)(random) >= fault_rate) return false;
  std::vector<FaultKind> kinds;
  for (const FaultInfo& info : kFaultTable)
    if (info.random) kinds.push_back(info.kind);
  *picked = Fault{};
  picked->kind = kinds[random() % kinds.size()];
  picked->end_code = 0x13;
  return true;
}

}  // namespace hlsim
