// The line's driver transactions: each counted and timed, its failure
// handed to the health rules; word blocks and single bits of the word areas
// (kept in the cache), the status word (the PLC's mode), and tag values in
// the value layout the driver documents, both ways.
#include "line.h"

#include <algorithm>
#include <cmath>

#include "address/address.h"
#include "gate_value.h"

namespace gw {

using Clock = std::chrono::steady_clock;

namespace {

// A parsed gate as the shared value layout sees it.
hltools::GateShape ShapeOf(const ParsedGate& gate) { return {gate.address, gate.gate_type, gate.count}; }

// The PLC words a tag's value lies in, when it lies in a word area (an
// element offset counts as the driver's does: two words per 32-bit value).
struct TagWords {
  Area area = Area::DM;
  int first = 0;
  int count = 0;
};
std::optional<TagWords> WordsOf(const ScanTag& tag) {
  const auto area = AreaOfLetter(kiv::AreaLetter(tag.address.area));
  if (!area) return std::nullopt;
  if (tag.gate_type == KIV_GATE_DIGITAL) return TagWords{*area, tag.address.offset, 1};
  return TagWords{*area, int(kiv::ElementWords(tag.address.area, tag.address.offset)),
                  int(kiv::ElementWords(tag.address.area, tag.count))};
}

// Long enough for any word the cache knows.
constexpr auto kAnyAge = std::chrono::hours(24 * 365);

}  // namespace

void LineScheduler::CountWrite(Clock::time_point start, int words, bool bit) {
  const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  write_fixed_ms_ = FoldWriteCost(write_fixed_ms_, elapsed, words, bit, write_costs(), write_floor_ms_);
}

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
  const hltools::GateShape shape = ShapeOf(gate);
  std::vector<uint8_t> data(hltools::StorageSize(shape));
  const int32_t result = Timed([&] { return channel_.Read(gate, data.data()); });
  if (result != KIV_OK) return Fail(unit, result);
  Answered(unit);
  Outcome outcome;
  outcome.words.resize(size_t(count));
  for (int i = 0; i < count; ++i) outcome.words[size_t(i)] = uint16_t(hltools::ElementNumber(shape, data.data(), i));
  cache_->SetWords(index_, unit, area, first, outcome.words.data(), count, scan);
  return outcome;
}

Outcome LineScheduler::WriteWordsNow(int unit, Area area, int first, const std::vector<uint16_t>& words) {
  ParsedGate gate;
  const int count = int(words.size());
  if (channel_.Parse(WordAddressText(unit, area, first), KIV_GATE_16BIT_0, count, &gate) != KIV_OK)
    return {Status::Refused, channel_.message(), {}};
  const hltools::GateShape shape = ShapeOf(gate);
  std::vector<uint8_t> data(hltools::StorageSize(shape));
  for (int i = 0; i < count; ++i) hltools::PutNumber(shape, data.data(), i, words[size_t(i)]);
  const auto start = Clock::now();
  const int32_t result = Timed([&] { return channel_.Write(gate, data.data()); });
  if (result != KIV_OK) return Fail(unit, result);
  CountWrite(start, count, false);
  Answered(unit);
  cache_->SetWords(index_, unit, area, first, words.data(), count, false);
  return {};
}

Outcome LineScheduler::WriteBitNow(int unit, Area area, int word, int bit, bool on) {
  ParsedGate gate;
  if (channel_.Parse(WordAddressText(unit, area, word, bit), KIV_GATE_DIGITAL, 1, &gate) != KIV_OK)
    return {Status::Refused, channel_.message(), {}};
  std::vector<uint8_t> data(hltools::StorageSize(ShapeOf(gate)));
  hltools::PutNumber(ShapeOf(gate), data.data(), 0, on ? 1 : 0);
  const auto start = Clock::now();
  const int32_t result = Timed([&] { return channel_.Write(gate, data.data()); });
  if (result != KIV_OK) return Fail(unit, result);
  CountWrite(start, 1, true);
  Answered(unit);
  cache_->SetBit(index_, unit, area, word, bit, on);
  return {};
}

void LineScheduler::ReadMode(UnitState& unit) {
  unit.mode_asked = true;  // the page's read once after an answer: this is one
  ParsedGate gate;
  char text[8];
  (void)std::snprintf(text, sizeof text, "%02dSR", unit.config.id);
  if (channel_.Parse(text, KIV_GATE_16BIT_0, 1, &gate) != KIV_OK) return;
  std::vector<uint8_t> data(hltools::StorageSize(ShapeOf(gate)));
  if (Timed([&] { return channel_.Read(gate, data.data()); }) != KIV_OK) unit.mode = -1;
  else unit.mode = (int(hltools::ElementNumber(ShapeOf(gate), data.data(), 0)) >> 8) & 3;
  std::lock_guard<std::mutex> lock(mutex_);
  views_[unit.config.id].mode = unit.mode;
}

Outcome LineScheduler::ReadTagNow(size_t index, std::vector<double>* numbers, std::string* text) {
  const ScanTag& tag = scan_tags_[index];
  const ParsedGate gate{tag.address, tag.gate_type, tag.count};
  const hltools::GateShape shape = ShapeOf(gate);
  std::vector<uint8_t> data(hltools::StorageSize(shape));
  const int32_t result = Timed([&] { return channel_.Read(gate, data.data()); });
  if (result != KIV_OK) return Fail(tag.unit, result);
  Answered(tag.unit);
  if (hltools::ElementOf(shape) == hltools::Element::Text) {
    // A string block's elements are not published: its tag has no text.
    if (tag.count == 1) *text = hltools::ElementText(shape, data.data(), 0);
    return {};
  }
  for (int i = 0; i < tag.count; ++i) numbers->push_back(hltools::ElementNumber(shape, data.data(), i));
  return {};
}

Outcome LineScheduler::WriteTagNow(const Job& job) {
  const ScanTag* tag = nullptr;
  if (const auto t = std::ranges::find(scan_tags_, job.tag, &ScanTag::tag_id); t != scan_tags_.end()) tag = &*t;
  const auto info = cache_->tag(job.tag);
  if (!tag || !info) return {Status::Refused, "no such tag on this line", {}};
  const ParsedGate gate{tag->address, tag->gate_type, tag->count};
  const hltools::GateShape shape = ShapeOf(gate);
  std::vector<uint8_t> data(hltools::StorageSize(shape));
  if (hltools::ElementOf(shape) == hltools::Element::Text) {
    if (tag->count != 1) return {Status::Refused, "string blocks are read only", {}};
    if (!hltools::PutText(shape, data.data(), 0, job.text))
      return {Status::Refused, "the text is longer than the tag", {}};
  } else {
    if (int(job.numbers.size()) != tag->count)
      return {Status::Refused, "the tag takes " + std::to_string(tag->count) + " value(s)", {}};
    const hltools::GateKind kind = hltools::KindOfType(tag->gate_type);
    const auto range = hltools::RangeOf(kind);
    for (int i = 0; i < tag->count; ++i) {
      // Engineering value in, the raw one the driver takes out: the range
      // and the type's limits checked here for every interface.
      const RawWrite raw = RawForWrite(info->raw_type, info->eng, job.numbers[size_t(i)]);
      if (!raw.refusal.empty()) return {Status::Refused, raw.refusal, {}};
      const double v = raw.raw;
      if (range && !(v >= double(range->min) && v <= double(range->max) && v == std::trunc(v)))
        return {Status::Refused,
                kind == hltools::GateKind::Digital ? "a bit takes 0 or 1"
                : kind == hltools::GateKind::Long  ? "not a 32-bit integer"
                                                   : "not a 16-bit integer",
                {}};
      hltools::PutNumber(shape, data.data(), i, v);
    }
  }
  const int32_t result = Timed([&] { return channel_.Write(gate, data.data()); });
  if (result != KIV_OK) return Fail(tag->unit, result);
  Answered(tag->unit);
  // What was written is the tag's value now, as a read would decode it, on
  // every interface at once; and the words under it with it.
  std::vector<double> numbers;
  std::string text;
  if (hltools::ElementOf(shape) == hltools::Element::Text) text = hltools::ElementText(shape, data.data(), 0);
  else
    for (int i = 0; i < tag->count; ++i) numbers.push_back(hltools::ElementNumber(shape, data.data(), i));
  cache_->SetTag(tag->tag_id, numbers, text);
  if (const auto words = WordsOf(*tag)) {
    if (!WordTagArea(*tag)) {
      // Words of a type the gateway does not encode itself.
      cache_->ForgetWords(index_, tag->unit, words->area, words->first, words->count);
    } else if (tag->gate_type == KIV_GATE_DIGITAL) {
      cache_->SetBit(index_, tag->unit, words->area, words->first, tag->address.bit, numbers[0] != 0);
    } else {
      std::vector<uint16_t> plain(numbers.begin(), numbers.end());
      cache_->SetWords(index_, tag->unit, words->area, words->first, plain.data(), int(plain.size()), false);
    }
    RefreshTags(tag->unit, words->area, words->first, words->count, tag->tag_id);
  }
  return {};
}

void LineScheduler::RefreshTags(int unit, Area area, int first, int count, size_t written) {
  for (size_t i = 0; i < scan_tags_.size(); ++i) {
    const ScanTag& tag = scan_tags_[i];
    const auto words = WordsOf(tag);
    if (tag.tag_id == written || tag.unit != unit || !words || words->area != area || words->first >= first + count ||
        first >= words->first + words->count)
      continue;
    // Plain words and bits come from the words just written (and the
    // scan's for the rest); other types the driver decodes: read again.
    std::vector<uint16_t> known(size_t(words->count));
    if (!WordTagArea(tag) || !cache_->GetWords(index_, unit, area, words->first, words->count, kAnyAge, known.data())) {
      rereads_.push_back(i);
      continue;
    }
    std::vector<double> numbers;
    if (tag.gate_type == KIV_GATE_DIGITAL) numbers.push_back((known[0] >> tag.address.bit) & 1);
    else numbers.assign(known.begin(), known.end());
    cache_->SetTag(tag.tag_id, std::move(numbers));
  }
}

void LineScheduler::ReadAgain() {
  std::vector<size_t> tags;
  tags.swap(rereads_);
  for (size_t i : tags) {
    std::vector<double> numbers;
    std::string text;
    const Outcome outcome = ReadTagNow(i, &numbers, &text);
    const size_t id = scan_tags_[i].tag_id;
    if (outcome.status == Status::Ok) cache_->SetTag(id, std::move(numbers), std::move(text));
    else if (outcome.status == Status::Refused) cache_->FailTag(id, outcome.message);
    else return;  // the unit stopped answering: its scans take it from here
  }
}

}  // namespace gw
