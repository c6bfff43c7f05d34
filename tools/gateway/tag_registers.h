// Tags on Modbus: a tag placed on a table at an address, its elements
// encoded into registers (or coils) of a register type, and registers
// decoded back into the engineering values a write asks for. Pure: no
// I/O, no locks.
//
// 32-bit types take two registers in one of four orders, named by where
// the value's bytes A B C D (A the most significant) go:
//   ABCD: AB CD (big-endian words)      CDAB: CD AB (low word first)
//   BADC: BA DC (bytes swapped)         DCBA: DC BA (little-endian)
// A string takes two characters per register, the first in the high
// byte, NUL-padded to the tag's length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "value_type.h"

namespace gw {

enum class ModbusTable;

enum class RegisterType { Bool, Int16, UInt16, Int32, UInt32, Float32, String };
const char* RegisterTypeName(RegisterType type);
std::optional<RegisterType> ParseRegisterType(std::string_view name);

enum class WordOrder { ABCD, CDAB, BADC, DCBA };
const char* WordOrderName(WordOrder order);
std::optional<WordOrder> ParseWordOrder(std::string_view name);

// Registers (or coils) one element takes: 2 for 32-bit types, 1 otherwise
// (a string: its whole length, see StringRegisters).
int RegistersPer(RegisterType type);
int StringRegisters(int characters);
// The register type a tag of this value type gets when none is stated.
RegisterType DefaultRegisterType(ValueType type);

// One element's engineering value in registers: integers round to the
// nearest and saturate at the type's limits (NaN is 0), a float32 is the
// nearest float.
void EncodeNumber(RegisterType type, WordOrder order, double value, uint16_t* registers);
// The registers' value as a number (any bit pattern decodes).
double DecodeNumber(RegisterType type, WordOrder order, const uint16_t* registers);
void EncodeText(const std::string& text, int registers, uint16_t* out);
// The characters up to the first NUL.
std::string DecodeText(const uint16_t* registers, int count);

// Where one tag sits on a unit's Modbus tables.
struct TagPlacement {
  std::string tag;  // its name in the unit
  ModbusTable table{};
  int address = 0;
  int registers = 0;  // count x RegistersPer, or a string's StringRegisters
  RegisterType type = RegisterType::UInt16;
  WordOrder order = WordOrder::ABCD;
  bool writable = false;  // a writable tag on holding registers or coils
};

// A stretch of a request: either one tag's registers (from `first`, its
// register index inside the tag, for `count`) or addresses no tag holds.
struct TagSpan {
  const TagPlacement* tag = nullptr;  // null: not a tag's (the raw map's)
  int offset = 0;                     // first address's index in the request
  int first = 0;
  int count = 0;
};
// The request [start, start+count) of a table cut into such stretches, in
// address order.
std::vector<TagSpan> CutByTags(const std::vector<TagPlacement>& tags, ModbusTable table, int start, int count);

}  // namespace gw
