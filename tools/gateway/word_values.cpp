// Tag values from block words (see word_values.h).
#include "word_values.h"

#include <cstring>

#include "address/address.h"
#include "codec/codec.h"
#include "gate_value.h"

namespace gw {

WordValue DecodeWords(const ScanTag& tag, int float_format, const uint16_t* words) {
  WordValue value;
  const uint32_t code = tag.address.area;
  if (tag.gate_type == KIV_GATE_DIGITAL) {
    value.numbers.push_back((words[0] >> tag.address.bit) & 1);
    return value;
  }
  const hltools::GateShape shape{tag.address, tag.gate_type, tag.count};
  std::vector<uint8_t> data(hltools::StorageSize(shape));
  if (kiv::Is32BitKind(code)) {
    for (int i = 0; i < tag.count; ++i) {
      // The reply's eight characters of one value: the first word on top.
      const size_t at = 2 * size_t(i);
      const uint32_t field = uint32_t(words[at]) << 16 | words[at + 1];
      uint32_t stored = kiv::HalfExchange(field);
      if (kiv::IsLongBcdKind(code)) {
        if (!kiv::DecodeLongBcd(field, &stored)) value.error = "invalid BCD long";
      } else if (kiv::IsFloatKind(code) && float_format != KIV_FLOAT_IEEE) {
        stored = kiv::DecodeBcdFloat(field);
        if (stored == kiv::kInvalidBcdFloat) value.error = "invalid BCD float";
      }
      if (!value.error.empty()) return value;
      std::memcpy(data.data() + 4 * size_t(i), &stored, sizeof stored);
    }
  } else if (kiv::IsString(code)) {
    const size_t length = kiv::StringLength(code);
    // A single string from byte 0; a block's strings in slots.
    const size_t slot = tag.count == 1 ? length + 1 : size_t(KIV_STRING_SLOT_SIZE);
    for (int k = 0; k < tag.count; ++k)
      for (size_t c = 0; c < length; ++c) {
        const uint16_t word = words[(size_t(k) * length + c) / 2];
        data[size_t(k) * slot + c] = uint8_t(c % 2 == 0 ? word >> 8 : word & 0xFF);
      }
    // The elements of a string block are not published: its tag has no text.
    if (tag.count == 1) value.text = hltools::ElementText(shape, data.data(), 0);
    return value;
  } else {
    value.numbers.assign(words, words + tag.count);
    return value;
  }
  for (int i = 0; i < tag.count; ++i) value.numbers.push_back(hltools::ElementNumber(shape, data.data(), i));
  return value;
}

}  // namespace gw
