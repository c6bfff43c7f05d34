// The line's driver transactions: each counted and timed, its failure
// handed to the health rules; word blocks and single bits of the word areas
// (kept in the cache), the status word (the PLC's mode), and tag values in
// the value layout the driver documents, both ways.
#include "line.h"

#include <algorithm>
#include <cstring>

#include "address/address.h"

namespace gw {

using Clock = std::chrono::steady_clock;

namespace {

// Storage for a gate's value in the layout the driver documents (GateIo).
size_t StorageSize(const PlcAddress& address, int32_t gate_type, int count) {
  const bool string = gate_type == KIV_GATE_STRING;
  if (count > 1) return size_t(count) * (string ? KIV_STRING_SLOT_SIZE : 4);
  if (string) return std::max<size_t>(4, kiv::StringLength(address.area) + 1);
  return 4;
}

uint16_t Word16(const std::vector<uint8_t>& data, size_t byte) {
  uint16_t value;
  std::memcpy(&value, data.data() + byte, 2);
  return value;
}

}  // namespace

int32_t LineScheduler::Timed(const std::function<int32_t()>& call) {
  const auto start = Clock::now();
  const int32_t result = call();
  counters_.CountTransaction(
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  if (result == KIV_FAILED) ++counters_.failed_no_answer;
  else if (result == KIV_REFUSED) ++counters_.failed_refused;
  return result;
}

Outcome LineScheduler::ReadBlock(int unit, Area area, int first, int count, bool scan) {
  ParsedGate gate;
  const std::string text = WordAddressText(unit, area, first);
  if (channel_.Parse(text, KIV_GATE_16BIT_0, count, &gate) != KIV_OK) return {Status::Refused, channel_.message(), {}};
  std::vector<uint8_t> data(size_t(count) * 4);
  const int32_t result = Timed([&] { return channel_.Read(gate, data.data()); });
  if (result != KIV_OK) return Fail(unit, result);
  Answered(unit);
  Outcome outcome;
  outcome.words.resize(size_t(count));
  if (count == 1) outcome.words[0] = Word16(data, 2);
  else
    for (int i = 0; i < count; ++i) outcome.words[size_t(i)] = Word16(data, size_t(2 * i));
  cache_->SetWords(index_, unit, area, first, outcome.words.data(), count, scan);
  return outcome;
}

Outcome LineScheduler::WriteWordsNow(int unit, Area area, int first, const std::vector<uint16_t>& words) {
  ParsedGate gate;
  const int count = int(words.size());
  if (channel_.Parse(WordAddressText(unit, area, first), KIV_GATE_16BIT_0, count, &gate) != KIV_OK)
    return {Status::Refused, channel_.message(), {}};
  std::vector<uint8_t> data(size_t(count) * 4);
  if (count == 1) std::memcpy(data.data() + 2, words.data(), 2);
  else std::memcpy(data.data(), words.data(), words.size() * 2);
  const int32_t result = Timed([&] { return channel_.Write(gate, data.data()); });
  if (result != KIV_OK) return Fail(unit, result);
  Answered(unit);
  cache_->SetWords(index_, unit, area, first, words.data(), count, false);
  return {};
}

Outcome LineScheduler::WriteBitNow(int unit, Area area, int word, int bit, bool on) {
  ParsedGate gate;
  if (channel_.Parse(WordAddressText(unit, area, word, bit), KIV_GATE_DIGITAL, 1, &gate) != KIV_OK)
    return {Status::Refused, channel_.message(), {}};
  uint8_t data[4] = {};
  const uint16_t value = on ? 1 : 0;
  std::memcpy(data + 2, &value, 2);
  const int32_t result = Timed([&] { return channel_.Write(gate, data); });
  if (result != KIV_OK) return Fail(unit, result);
  Answered(unit);
  cache_->SetBit(index_, unit, area, word, bit, on);
  return {};
}

void LineScheduler::ReadMode(UnitState& unit) {
  ParsedGate gate;
  char text[8];
  std::snprintf(text, sizeof text, "%02dSR", unit.config.id);
  if (channel_.Parse(text, KIV_GATE_16BIT_0, 1, &gate) != KIV_OK) return;
  uint8_t data[4] = {};
  if (Timed([&] { return channel_.Read(gate, data); }) != KIV_OK) {
    unit.mode = -1;
    return;
  }
  unit.mode = (Word16(std::vector<uint8_t>(data, data + 4), 2) >> 8) & 3;
}

Outcome LineScheduler::ReadTagNow(size_t index, std::vector<double>* numbers, std::string* text) {
  const ScanTag& tag = scan_tags_[index];
  ParsedGate gate{tag.address, tag.gate_type, tag.count};
  std::vector<uint8_t> data(StorageSize(tag.address, tag.gate_type, tag.count));
  const int32_t result = Timed([&] { return channel_.Read(gate, data.data()); });
  if (result != KIV_OK) return Fail(tag.unit, result);
  Answered(tag.unit);
  for (int i = 0; i < tag.count; ++i) {
    switch (tag.gate_type) {
      case KIV_GATE_FLOAT: {
        float value;
        std::memcpy(&value, data.data() + 4 * i, 4);
        numbers->push_back(double(value));
        break;
      }
      case KIV_GATE_32BIT_4:
      case KIV_GATE_32BIT_5: {
        uint32_t value;
        std::memcpy(&value, data.data() + 4 * i, 4);
        numbers->push_back(kiv::IsLongBcdKind(tag.address.area) ? double(value) : double(int32_t(value)));
        break;
      }
      case KIV_GATE_STRING:
        if (tag.count == 1) *text = reinterpret_cast<const char*>(data.data());
        break;
      case KIV_GATE_DIGITAL: numbers->push_back(tag.count == 1 ? Word16(data, 2) : data[size_t(i)]); break;
      default: numbers->push_back(tag.count == 1 ? Word16(data, 2) : Word16(data, size_t(2 * i))); break;
    }
  }
  return {};
}

Outcome LineScheduler::WriteTagNow(const Job& job) {
  const ScanTag* tag = nullptr;
  for (const ScanTag& t : scan_tags_)
    if (t.tag_id == job.tag) tag = &t;
  ParsedGate gate{tag->address, tag->gate_type, tag->count};
  std::vector<uint8_t> data(StorageSize(tag->address, tag->gate_type, tag->count));
  if (tag->gate_type == KIV_GATE_STRING) {
    if (tag->count != 1) return {Status::Refused, "string blocks are read only", {}};
    if (job.text.size() + 1 > data.size()) return {Status::Refused, "the text is longer than the tag", {}};
    std::memcpy(data.data(), job.text.data(), job.text.size());
  } else {
    if (int(job.numbers.size()) != tag->count)
      return {Status::Refused, "the tag takes " + std::to_string(tag->count) + " value(s)", {}};
    for (int i = 0; i < tag->count; ++i) {
      const double v = job.numbers[size_t(i)];
      switch (tag->gate_type) {
        case KIV_GATE_FLOAT: {
          const float f = float(v);
          std::memcpy(data.data() + 4 * i, &f, 4);
          break;
        }
        case KIV_GATE_32BIT_4:
        case KIV_GATE_32BIT_5: {
          if (v < INT32_MIN || v > UINT32_MAX || v != double(int64_t(v)))
            return {Status::Refused, "not a 32-bit integer", {}};
          const uint32_t w = uint32_t(int64_t(v));
          std::memcpy(data.data() + 4 * i, &w, 4);
          break;
        }
        case KIV_GATE_DIGITAL: {
          if (v != 0 && v != 1) return {Status::Refused, "a bit takes 0 or 1", {}};
          const uint16_t w = uint16_t(v);
          if (tag->count == 1) std::memcpy(data.data() + 2, &w, 2);
          else data[size_t(i)] = uint8_t(w);
          break;
        }
        default: {
          if (v < -32768 || v > 65535 || v != double(int64_t(v))) return {Status::Refused, "not a 16-bit integer", {}};
          const uint16_t w = uint16_t(int64_t(v));
          std::memcpy(data.data() + (tag->count == 1 ? 2 : 2 * i), &w, 2);
          break;
        }
      }
    }
  }
  const int32_t result = Timed([&] { return channel_.Write(gate, data.data()); });
  if (result != KIV_OK) return Fail(tag->unit, result);
  Answered(tag->unit);
  return {};
}

}  // namespace gw
