// Host Link framing for tests, written here from the protocol's rule and
// never taken from the driver, so that an expected frame cannot share a
// bug with the code under test: the text, the exclusive OR of its
// characters as two hex digits, "*" on the last frame of a reply or
// command, and CR.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace kivtest {

// The FCS of a text as two hex digits (upper case unless asked otherwise).
inline std::string FcsDigits(const std::string& text, bool lower_case = false) {
  uint8_t fcs = 0;
  for (char c : text) fcs ^= static_cast<uint8_t>(c);
  char digits[3];
  std::snprintf(digits, sizeof digits, lower_case ? "%02x" : "%02X", fcs);
  return digits;
}

// One frame: the last one ends "*" CR, an intermediate one CR alone.
inline std::string Framed(const std::string& text, bool last = true) {
  return text + FcsDigits(text) + (last ? "*\r" : "\r");
}

}  // namespace kivtest
