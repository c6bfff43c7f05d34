// PLC word areas as the gateway names them, and the driver address texts
// that reach a word, a block of words or a bit of a word.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kivhnom/kivhnom.h"

namespace gw {

enum class Area { DM, IR, HR, LR, AR, TC };

const char* AreaName(Area area);
std::optional<Area> ParseArea(std::string_view name);  // "DM", "ir", ...
int AreaWords(Area area);                              // words the address text can reach
// The area of a driver area letter (kiv::AreaLetter of a parsed address).
std::optional<Area> AreaOfLetter(char letter);

// "001000" (DM 1000 of unit 00), "00I0123", "00H10", "00L10", "00A100",
// "00T0123"; with bit >= 0 the bit's text ("00100012").
std::string WordAddressText(int unit, Area area, int word, int bit = -1);

}  // namespace gw
