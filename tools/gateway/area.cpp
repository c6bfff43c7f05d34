// The word areas' names, reach and driver address texts (see area.h).
#include "area.h"

#include <strings.h>
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "address/address.h"

namespace gw {

namespace {
struct AreaInfo {
  Area area;
  const char* name;
  char letter;  // the driver's area letter (kiv::AreaLetter of a parsed address)
  char text;    // the letter in the address text; 0 for DM (no letter)
  int digits;   // word number digits in the text
  int words;    // reach of those digits
};
// The address forms of the user's manual (Addresses): DM UUaaaa, IR UUIcccc,
// HR UUHcc, LR UULcc, AR UUAccc, timer/counter PV UUTxnnn (x a filler).
constexpr AreaInfo kAreas[] = {
    {Area::DM, "DM", kiv::kAreaDm, 0, 4, 10000},  {Area::IR, "IR", kiv::kAreaIr, 'I', 4, 10000},
    {Area::HR, "HR", kiv::kAreaHr, 'H', 2, 100},  {Area::LR, "LR", kiv::kAreaLr, 'L', 2, 100},
    {Area::AR, "AR", kiv::kAreaAr, 'A', 3, 1000}, {Area::TC, "TC", kiv::kAreaTimerPv, 'T', 3, 1000},
};
const AreaInfo& Info(Area area) { return kAreas[int(area)]; }
}  // namespace

const char* AreaName(Area area) { return Info(area).name; }
int AreaWords(Area area) { return Info(area).words; }

std::optional<Area> ParseArea(std::string_view name) {
  for (const AreaInfo& info : kAreas)
    if (name.size() == 2 && strncasecmp(name.data(), info.name, 2) == 0) return info.area;
  return std::nullopt;
}

std::optional<Area> AreaOfLetter(char letter) {
  const auto* info = std::ranges::find(kAreas, letter, &AreaInfo::letter);
  if (info == std::end(kAreas)) return std::nullopt;
  return info->area;
}

std::string WordAddressText(int unit, Area area, int word, int bit) {
  const AreaInfo& info = Info(area);
  char text[32];
  int n;
  if (info.text == 0) n = std::snprintf(text, sizeof text, "%02d%04d", unit, word);
  else if (area == Area::TC) n = std::snprintf(text, sizeof text, "%02dT0%03d", unit, word);
  else n = std::snprintf(text, sizeof text, "%02d%c%0*d", unit, info.text, info.digits, word);
  if (bit >= 0 && n >= 0 && size_t(n) < sizeof text)
    (void)std::snprintf(text + n, sizeof text - size_t(n), "%02d", bit);
  return text;
}

}  // namespace gw
