// hostlink-poll's gates: an address of the command line set up with the
// driver's address checks, its value storage, and its values as text.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "driver_host.h"
#include "gate_value.h"

namespace hlpoll {

using Kind = hltools::GateKind;

// The names -T takes.
const std::vector<std::string>& KindNames();

struct Gate {
  std::string text;  // the address as the user typed it
  Kind kind = Kind::Word;
  bool status = false;  // the status word (mode in bits 8-9)
  int32_t count = 1;
  GateIo io{};
  std::vector<uint8_t> storage;

  int unit() const { return int(io.address.plc_id); }
  hltools::GateShape shape() const { return {io.address, io.gate_type, count}; }
};

// Sets a gate up. The gate type is found by offering the driver's single
// address check each type in turn (it accepts exactly one for a valid
// address), unless forced_type names one; a block then passes the block
// check with that type. A DM high-speed buffer is read as its block of 8
// when no count was given. Returns "" or the driver's reason.
std::string Configure(hltools::Channel& channel, Gate& gate, const std::string& forced_type, bool count_given);

// The address text of element i of a block: the offset field of the text
// counted on by i ("001000" -c 3: 001000, 001001, 001002); for a text
// whose offset cannot be found, the text with "[i]".
std::string ElementAddress(const Gate& gate, int32_t i);

// An element's value. Numbers as numbers, strings as they came;
// non-finite floats are flagged so that each format shows them its way.
struct Value {
  enum Type { Number, Text, NonFinite } type = Number;
  std::string text;   // the number, the string, or NaN / Infinity / -Infinity
  uint16_t word = 0;  // a 16-bit word's value, for the hexadecimal beside it
};
Value ElementValue(const Gate& gate, int32_t i);

// Puts the user's values into the gate's storage, in the layout the driver
// reads. A string is written as given, commas included; numbers of a block
// may be given comma-separated or as repeated -w. Returns "" or why not
// (a value out of range names the allowed range).
std::string StoreValues(Gate& gate, const std::vector<std::string>& args);

}  // namespace hlpoll
