// An oracle for the BCD float encoding that shares nothing with the
// encoder: the float's exact decimal expansion by integer arithmetic (no
// log10, pow, fmod or floating-point division), and a check of an encoded
// word against it.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace kivtest {

// What a float must become. For kValue the exact expansion gives the
// exponent n (10^(n-1) <= x < 10^n, n raised to -7 below 10^-8) and the
// first seven digits of x / 10^n, cut off, as the integer `digits`.
struct BcdExpectation {
  enum Kind { kRefused, kZero, kValue } kind;
  int exponent;
  uint32_t digits;
};

// floor(M x 2^E x 10^j) for M < 2^24, E <= 0, 0 <= j <= 14: exact in 128 bits.
inline unsigned __int128 ScaledFloor(uint32_t mantissa, int exponent2, int j) {
  unsigned __int128 product = mantissa;
  for (int i = 0; i < j; ++i) product *= 10;
  const int shift = -exponent2;
  return shift >= 128 ? 0 : product >> shift;
}

inline BcdExpectation ExpectBcdFloat(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const bool negative = bits >> 31;
  const uint32_t biased = (bits >> 23) & 0xFF;
  const uint32_t fraction = bits & 0x7FFFFF;
  if (biased == 0xFF) return {BcdExpectation::kRefused, 0, 0};  // NaN, infinity
  // x = mantissa x 2^exponent2, exactly.
  const uint32_t mantissa = biased == 0 ? fraction : (fraction | 0x800000);
  const int exponent2 = biased == 0 ? -149 : int(biased) - 150;
  if (exponent2 > 0) return {BcdExpectation::kRefused, 0, 0};          // |x| of 2^24 and more
  const bool below_limit = ScaledFloor(mantissa, exponent2, 14) == 0;  // |x| < 10^-14
  if (negative) return {below_limit ? BcdExpectation::kZero : BcdExpectation::kRefused, 0, 0};
  if (below_limit) return {BcdExpectation::kZero, 0, 0};
  if (ScaledFloor(mantissa, exponent2, 0) >= 10000000) return {BcdExpectation::kRefused, 0, 0};
  // The smallest j with floor(x 10^j) >= 10^6 puts x / 10^(7-j) in [0.1, 1).
  for (int j = 0; j <= 14; ++j) {
    const unsigned __int128 scaled = ScaledFloor(mantissa, exponent2, j);
    if (scaled >= 1000000 || j == 14) return {BcdExpectation::kValue, 7 - j, uint32_t(scaled)};
  }
  return {BcdExpectation::kRefused, 0, 0};  // not reached
}

// Checks the encoder's result (0 or 1) and word for `value`. Empty when
// they agree with the oracle, else what is wrong.
//
// Agreeing means: a refusal where the value cannot be held; the word 0
// where it is below 10^-14; otherwise valid digit nibbles, a canonical
// exponent (no sign on 0; a first digit of 0 only at 10^-7), and a value
// D x 10^(N-7) within one unit of the seventh digit of the exact cut
// digits T x 10^(n-7). One unit is what rounding the mantissa to single
// precision may move the cut digits either way (9999999 gives 9999998);
// an input that rounds up to a power of ten goes out as 0.1 x 10^(n+1),
// one unit above 0.9999999 x 10^n. A word of zero digits is never within
// one unit of a value of 10^-14 or more.
inline std::string CheckBcdFloat(float value, int result, uint32_t word) {
  const BcdExpectation expected = ExpectBcdFloat(value);
  if (expected.kind == BcdExpectation::kRefused) return result == 1 ? "" : "accepted what it cannot hold";
  if (result != 0) return "refused a value it can hold";
  if (expected.kind == BcdExpectation::kZero) return word == 0 ? "" : "not zero below 1e-14";

  static constexpr int kShift[7] = {8, 4, 0, 28, 24, 20, 16};  // d1 .. d7
  uint32_t digits = 0;
  for (int shift : kShift) {
    const uint32_t digit = (word >> shift) & 0xF;
    if (digit > 9) return "a digit nibble above 9";
    digits = digits * 10 + digit;
  }
  const int magnitude = int((word >> 12) & 7);
  const bool sign = word & 0x8000;
  if (sign && magnitude == 0) return "a negative sign on exponent 0";
  const int exponent = sign ? -magnitude : magnitude;
  if (digits < 1000000 && exponent != -7) return "a first digit of 0 above 10^-7";

  int64_t scaled = digits;  // in units of 10^(n-7) of the expected exponent n
  if (exponent == expected.exponent + 1) scaled *= 10;
  else if (exponent != expected.exponent)
    return "exponent " + std::to_string(exponent) + " for " + std::to_string(expected.exponent);
  const int64_t difference = scaled - int64_t(expected.digits);
  if (difference < -1 || difference > 1) {
    return "digits " + std::to_string(digits) + "e" + std::to_string(exponent) + " for " +
           std::to_string(expected.digits) + "e" + std::to_string(expected.exponent);
  }
  return "";
}

}  // namespace kivtest
