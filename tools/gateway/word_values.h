// A tag's value from the words of a block read: the words laid into the
// gate storage exactly as the driver's own read would fill it (its codec
// converts the 32-bit values), then taken out by the shared value layout.
// So a float, long, long BCD or string read inside a word block has the
// value its own read would give, by the same rules.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "plan.h"

namespace gw {

struct WordValue {
  std::vector<double> numbers;  // one per element; none for a string
  std::string text;             // a single string's text
  std::string error;            // not empty: the words hold no valid value
};

// `words` are the tag's words from its first (BlockSpanOf(tag)->count of
// them); float_format is the unit's (KIV_FLOAT_BCD or KIV_FLOAT_IEEE).
WordValue DecodeWords(const ScanTag& tag, int float_format, const uint16_t* words);

}  // namespace gw
