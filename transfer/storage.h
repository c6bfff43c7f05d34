// The value storage of a gate (GateIo.data), reached element by element.
//
// The host's storage has no particular alignment, so every access copies
// bytes in native order. A single gate keeps a 16-bit value in its second
// word (index 1) and a 32-bit value in the whole first four bytes; a block
// keeps its elements from the start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kiv {

inline uint16_t LoadWord(const void* data, size_t index) {
  uint16_t value;
  std::memcpy(&value, static_cast<const char*>(data) + 2 * index, sizeof value);
  return value;
}
inline uint32_t LoadLong(const void* data, size_t index) {
  uint32_t value;
  std::memcpy(&value, static_cast<const char*>(data) + 4 * index, sizeof value);
  return value;
}
inline void StoreWord(void* data, size_t index, uint16_t value) {
  std::memcpy(static_cast<char*>(data) + 2 * index, &value, sizeof value);
}
inline void StoreLong(void* data, size_t index, uint32_t value) {
  std::memcpy(static_cast<char*>(data) + 4 * index, &value, sizeof value);
}

}  // namespace kiv
