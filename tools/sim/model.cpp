// The model table. Each row's figures come from the Host Link command
// reference of the manual named in its source column; where a manual gives
// no figure the row says so in a comment.
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace hlsim {
namespace {

// Every model answers the same commands so far; the column is there so
// that a model without one (or with more) is one edit.
constexpr const char* kCommonCommands = "RR RL RH RC RG RD RJ WR WL WH WC WG WD WJ R# W# MS SC MF TS XZ CR";

// Read replies: 30 words in the first frame, 31 in each later one (131 and
// 128 characters with header, end code, FCS and terminator or delimiter).
// RG: "up to 121" flags in the first frame and "up to 124" in the second and
// later frames (C200HX/HG/HE Operation Manual, 10-3-5 TC STATUS READ
// Limitations); the C200HS, CQM1H and CPM1 references give no figure for
// later frames, and the same PLC family's is kept. The CQM1H and CPM1
// references say an RG reply "will be divided when reading the status of
// more than 123 timer/counters", which no frame of at most 131 characters
// can hold after its 7-character header; 121 is kept.
// MS status, low byte (STATUS READ of each manual: C200HS Operation
// Manual 11-3-21, CQM1H Programming Manual 6-5-23, CPM1/CPM1A/CPM2A/CPM2C/
// SRM1(-V2) Programming Manual 4-5-19): bit 7 1 = program area not
// write-protected (DIP switch pin 1 OFF), bits 6-4 the program area
// (C200HS 100 = 32 Kbytes; CQM1H 100 = 16 Kbytes; CPM1 001 = 4 Kbytes),
// bits 3-0 printed as 1000.
// One row per model with its figures on one line, kept as a table.
// clang-format off
const Model kModels[] = {
    {"c200hs",
     "C200HS-class (C200HS; DM 7000-9999 as with expansion DM fitted)",
     "C200HS Operation Manual, section 11-3 Host Link Commands (11-3-1 to 11-3-7: read ranges; 11-3-6: "
     "RD count 0000 reads 10,000 words, DM 6656-6999 do not exist and read as 0000; 11-3-21 MS: 32 Kbytes, "
     "not write-protected); RG later frames: C200HX/HG/HE Operation Manual 10-3-5",
     {/*DM*/ {10000, 6656, 7000, true}, /*IR*/ {512}, /*HR*/ {100}, /*LR*/ {64}, /*AR*/ {28}, /*TC*/ {512}},
     512, 512, true, 30, 31, 121, 124, 122, 0xC8, kCommonCommands},
    {"cqm1h",
     "CQM1-class (CQM1, CQM1H)",
     "CQM1H Programming Manual, section 6-5 Host Link Commands (6-5-6 RD: DM 0000-6655, count 0001-6656; "
     "6-5-9 WR: words 253-255 are written without error but not changed; 6-5-23 MS: 16 Kbytes, not "
     "write-protected); RG later frames: C200HX/HG/HE Operation Manual 10-3-5",
     {/*DM*/ {6656}, /*IR*/ {256}, /*HR*/ {100}, /*LR*/ {64}, /*AR*/ {28}, /*TC*/ {512}},
     253, 512, false, 30, 31, 121, 124, 122, 0xC8, kCommonCommands},
    {"cpm1a",
     "CPM-class (CPM1, CPM1A)",
     "CPM1/CPM1A/SRM1 Programming Manual, section 6-3 Host Link Commands (6-3-6 RD: DM 0000-1023 and "
     "6144-6655; 6-3-5 RG: 0000-0127; 6-3-27 QQ table: IR 0000-0019 and 0200-0255, LR 0-15, HR 0-19, AR 0-15); "
     "MS: CPM1/CPM1A/CPM2A/CPM2C/SRM1(-V2) Programming Manual 4-5-19 (4 Kbytes, not write-protected); "
     "RG later frames: C200HX/HG/HE Operation Manual 10-3-5",
     {/*DM*/ {6656, 1024, 6144, false}, /*IR*/ {256, 20, 200, false}, /*HR*/ {20}, /*LR*/ {16}, /*AR*/ {16},
      /*TC*/ {128}},
     256, 128, false, 30, 31, 121, 124, 122, 0x98, kCommonCommands},
};
// clang-format on

}  // namespace

const char* const kDefaultModel = "c200hs";

bool Model::Knows(std::string_view header) const {
  const std::string_view list(commands);
  for (size_t at = 0; at + 2 <= list.size(); at += 3)
    if (list.substr(at, 2) == header) return true;
  return false;
}

const Model* FindModel(std::string_view name) {
  const auto* model = std::ranges::find_if(kModels, [&](const Model& m) { return name == m.name; });
  return model == std::end(kModels) ? nullptr : model;
}

const Model& DefaultModel() { return *FindModel(kDefaultModel); }

std::string ModelNames() {
  std::string out;
  for (const Model& model : kModels) out += std::string(out.empty() ? "" : " ") + model.name;
  return out;
}

namespace {
// "0-1023, 6144-6655": the words that exist, and those that read as 0000.
std::string Range(const AreaLimits& a) {
  auto span = [](int from, int to) { return std::to_string(from) + "-" + std::to_string(to - 1); };
  if (a.hole_to <= a.hole_from) return span(0, a.size);
  std::string out = span(0, a.hole_from) + (a.hole_to < a.size ? ", " + span(a.hole_to, a.size) : "");
  if (a.hole_reads_zero) out += " (" + span(a.hole_from, a.hole_to) + " read as 0000)";
  return out;
}
}  // namespace

std::string ModelTable() {
  static const char* const kNames[] = {"DM", "IR", "HR", "LR", "AR", "TC"};
  std::string out;
  for (const Model& model : kModels) {
    out += "  " + std::string(model.name) + std::string(8 - std::string_view(model.name).size(), ' ') +
           model.description + (model.name == std::string_view(kDefaultModel) ? " (default)" : "") + "\n         ";
    for (int a = 0; a < kAreaCount - 1; ++a) out += std::string(" ") + kNames[a] + " " + Range(model.areas[a]) + ";";
    out += " timers/counters 0-" + std::to_string(model.timers - 1) + "\n";
  }
  return out;
}

}  // namespace hlsim
