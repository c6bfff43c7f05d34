// A gate's value storage (GateIo.data) as the driver lays it out, for every
// tool that hosts the driver: the type an address asks for, the bytes its
// storage needs, and its elements as numbers or text, both ways.
//
// The layout (the driver's, see GateIo in kivhnom.h): a single 16-bit, bit
// or flag gate keeps its value in the second 16-bit word (bytes 2-3); a
// single 32-bit value and a single string start at byte 0. A block keeps
// its elements from byte 0, laid out by its address alone (the driver's
// block check never looks at the type): two bytes for a word, also when it
// is read as digital, four for a float, long or long BCD, one byte for a
// timer/counter completion flag, an 81-byte slot for a string.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kivhnom/kivhnom.h"

namespace hltools {

// The largest word count of one read or one write, as the driver's frame
// buffers allow: a read's reply "@UURDEE" + data + FCS + "*" + CR must fit
// rx_frame, a write's command "@UUWDAAAA" + data and its NUL tx_frame.
inline constexpr int kMaxReadWords = (KIV_FRAME_SIZE - 7 - 4) / 4;
inline constexpr int kMaxWriteWords = (KIV_FRAME_SIZE - 9 - 1) / 4;

// The gate types as the tools name them.
enum class GateKind { Word, Digital, Float, Long, String };
int32_t GateTypeOf(GateKind kind);
GateKind KindOfType(int32_t gate_type);

// The one type the driver's single check accepts for a parsed address: a
// bit or a completion flag is digital, S a string, F a float, L and B 32
// bits, anything else a word.
int32_t NaturalType(const PlcAddress& address);

// Values a tool lets the user give a gate of this kind: words take
// -32768..65535 (a negative one is its two's complement), bits 0 and 1,
// longs -2^31..2^32-1. Floats and strings have no integer range.
struct IntegerRange {
  long long min;
  long long max;
};
std::optional<IntegerRange> RangeOf(GateKind kind);

struct GateShape {
  PlcAddress address{};
  int32_t gate_type = KIV_GATE_16BIT_0;
  int32_t count = 1;  // 1: a single gate; more: a block
};

// How one element is kept.
enum class Element { Word, Flag, Float, Long, LongBcd, Text };
Element ElementOf(const GateShape& shape);

// Bytes of storage the driver reads or fills (at least 4).
size_t StorageSize(const GateShape& shape);
// Characters one string element holds (its NUL not counted); 0 otherwise.
size_t TextCapacity(const GateShape& shape);

// Element i as a number: words and flags unsigned, floats as kept, long
// BCD unsigned, longs signed. Not for strings.
double ElementNumber(const GateShape& shape, const uint8_t* data, int32_t i);
// String element i, up to its NUL.
std::string ElementText(const GateShape& shape, const uint8_t* data, int32_t i);

// Stores a number into element i: an integer element takes the value's
// low bits (so -1 is 0xFFFF in a word), a float element the nearest float.
// The caller has checked the value against RangeOf.
void PutNumber(const GateShape& shape, uint8_t* data, int32_t i, double value);
// Stores text into string element i, NUL-padded; false (nothing stored)
// when it is longer than TextCapacity.
bool PutText(const GateShape& shape, uint8_t* data, int32_t i, const std::string& text);

}  // namespace hltools
