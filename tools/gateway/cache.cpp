// The tag cache (see cache.h): tag values and PLC words under one lock;
// listeners are called after it is released.
#include "cache.h"

#include <algorithm>
#include <iterator>

namespace gw {

const char* QualityName(Quality quality) {
  switch (quality) {
    case Quality::Good: return "good";
    case Quality::Stale: return "stale";
    case Quality::Failed: return "failed";
  }
  return "?";
}

namespace {

TagValue NotReadYet() {
  TagValue value;
  value.reason = "not read yet";
  return value;
}

// A tag taken back keeps its value only when it still reads the same thing
// the same way (a new scale would leave the kept value in the old units).
bool SameReading(const TagInfo& a, const TagInfo& b) {
  return a.address == b.address && a.count == b.count && a.text == b.text && a.raw_type == b.raw_type &&
         a.eng.scale == b.eng.scale && a.eng.offset == b.eng.offset;
}

}  // namespace

TagCache::Tag* TagCache::Find(size_t id) { return id < tags_.size() && tags_[id] ? &*tags_[id] : nullptr; }

size_t TagCache::AddTag(TagInfo info) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The tag changes through std::optional's ->, which cppcheck takes for a read.
  // cppcheck-suppress constVariable
  for (auto& tag : tags_) {
    if (!tag || !tag->info.retired || tag->info.line != info.line || tag->info.unit != info.unit ||
        tag->info.name != info.name)
      continue;
    info.id = tag->info.id;
    if (!SameReading(tag->info, info)) {
      const uint64_t changes = tag->value.changes;
      tag->value = NotReadYet();
      tag->value.changes = changes + 1;
    }
    tag->info = std::move(info);
    return tag->info.id;
  }
  if (free_ids_.empty()) {
    info.id = tags_.size();
    tags_.emplace_back();
  } else {
    info.id = *free_ids_.begin();
    free_ids_.erase(free_ids_.begin());
  }
  tags_[info.id] = Tag{info, NotReadYet()};
  return info.id;
}

std::vector<TagInfo> TagCache::tags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<TagInfo> infos;
  for (const auto& tag : tags_)
    if (tag) infos.push_back(tag->info);
  return infos;
}

std::optional<TagInfo> TagCache::tag(size_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= tags_.size() || !tags_[id]) return std::nullopt;
  return tags_[id]->info;
}

std::optional<TagValue> TagCache::value(size_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= tags_.size() || !tags_[id]) return std::nullopt;
  return tags_[id]->value;
}

std::optional<size_t> TagCache::FindTag(const std::string& line, const std::string& unit,
                                        const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = std::ranges::find_if(tags_, [&](const auto& slot) {
    return slot && !slot->info.retired && slot->info.line == line && slot->info.unit == unit && slot->info.name == name;
  });
  if (found == tags_.end()) return std::nullopt;
  return (*found)->info.id;
}

size_t TagCache::TagCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tags_.size() - free_ids_.size();
}

size_t TagCache::SlotCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tags_.size();
}

void TagCache::RetireLine(int line_index) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = words_.begin(); it != words_.end();)
    it = std::get<0>(it->first) == line_index ? words_.erase(it) : std::next(it);
  // The tag changes through std::optional's ->, which cppcheck takes for a read.
  // cppcheck-suppress constVariable
  for (auto& tag : tags_)
    if (tag && tag->info.line_index == line_index) tag->info.retired = true;
}

void TagCache::DropRetired() {
  std::vector<std::pair<TagInfo, TagValue>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& tag : tags_) {
      if (!tag || !tag->info.retired) continue;
      TagValue& v = tag->value;
      v.quality = Quality::Stale;
      v.reason = "removed by a reload";
      ++v.changes;
      dropped.emplace_back(std::move(tag->info), std::move(v));
      free_ids_.insert(dropped.back().first.id);
      tag.reset();
    }
    // Free slots at the end are given back too.
    while (!tags_.empty() && !tags_.back()) {
      free_ids_.erase(tags_.size() - 1);
      tags_.pop_back();
    }
  }
  Notify(dropped);
}

int TagCache::Subscribe(TagListener listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_[next_token_] = std::move(listener);
  return next_token_++;
}

void TagCache::Unsubscribe(int token) {
  std::lock_guard<std::mutex> lock(mutex_);
  listeners_.erase(token);
}

void TagCache::Notify(size_t id) {
  std::vector<std::pair<TagInfo, TagValue>> changes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listeners_.empty() || id >= tags_.size() || !tags_[id]) return;
    changes.emplace_back(tags_[id]->info, tags_[id]->value);
  }
  Notify(changes);
}

void TagCache::Notify(const std::vector<std::pair<TagInfo, TagValue>>& changes) {
  if (changes.empty()) return;
  std::vector<TagListener> listeners;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
  }
  for (const auto& [info, value] : changes)
    for (const TagListener& listener : listeners) listener(info, value);
}

void TagCache::SetTag(size_t id, std::vector<double> numbers, std::string text) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Tag* tag = Find(id);
    if (!tag) return;
    std::transform(numbers.begin(), numbers.end(), numbers.begin(),
                   [&](double number) { return ToEngineering(tag->info.eng, TypedRaw(tag->info.raw_type, number)); });
    TagValue& v = tag->value;
    changed = v.quality != Quality::Good || v.numbers != numbers || v.text != text;
    v.numbers = std::move(numbers);
    v.text = std::move(text);
    v.quality = Quality::Good;
    v.reason.clear();
    v.read_time = std::chrono::system_clock::now();
    tag->refreshed = std::chrono::steady_clock::now();
    if (changed) ++v.changes;
  }
  if (changed) Notify(id);
}

void TagCache::FailTag(size_t id, const std::string& reason) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Tag* tag = Find(id);
    if (!tag) return;
    TagValue& v = tag->value;
    changed = v.quality != Quality::Failed || v.reason != reason;
    v.quality = Quality::Failed;
    v.reason = reason;
    if (changed) ++v.changes;
  }
  if (changed) Notify(id);
}

void TagCache::MarkUnitStale(int line_index, int unit, const std::string& reason) {
  std::vector<size_t> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& tag : tags_) {
      if (!tag || tag->info.retired || tag->info.line_index != line_index || tag->info.unit_id != unit) continue;
      TagValue& v = tag->value;
      if (v.quality == Quality::Stale && v.reason == reason) continue;
      v.quality = Quality::Stale;
      v.reason = reason;
      ++v.changes;
      changed.push_back(tag->info.id);
    }
    for (auto& [key, words] : words_)
      if (std::get<0>(key) == line_index && std::get<1>(key) == unit)
        for (Word& word : words) word.good = false;
  }
  for (size_t id : changed) Notify(id);
}

bool Overdue(Quality quality, int period_ms, std::chrono::steady_clock::duration since_refresh) {
  return quality == Quality::Good && period_ms > 0 &&
         since_refresh > std::chrono::milliseconds(int64_t(period_ms) * kOverduePeriods);
}

void TagCache::MarkOverdue(std::chrono::steady_clock::time_point now) {
  std::vector<size_t> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& tag : tags_) {
      if (!tag || tag->info.retired) continue;
      TagValue& v = tag->value;
      if (!Overdue(v.quality, tag->info.period_ms, now - tag->refreshed)) continue;
      v.quality = Quality::Stale;
      v.reason = "overdue";
      ++v.changes;
      changed.push_back(tag->info.id);
    }
  }
  for (size_t id : changed) Notify(id);
}

std::vector<TagCache::Word>& TagCache::Area_(int line_index, int unit, Area area) {
  auto& words = words_[{line_index, unit, int(area)}];
  if (words.empty()) words.resize(size_t(AreaWords(area)));
  return words;
}

void TagCache::SetWords(int line_index, int unit, Area area, int first, const uint16_t* values, int count,
                        bool scanned) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto& words = Area_(line_index, unit, area);
  for (int i = 0; i < count && first + i < int(words.size()); ++i) {
    Word& w = words[size_t(first) + size_t(i)];
    if (scanned || w.scanned) w = {values[i], true, true, now};
  }
}

void TagCache::SetBit(int line_index, int unit, Area area, int word, int bit, bool on) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& words = Area_(line_index, unit, area);
  if (word < 0 || word >= int(words.size())) return;
  // Only a word already known can take the bit: the others stay unknown.
  Word& w = words[size_t(word)];
  if (!w.good || !w.scanned) return;
  w.value = uint16_t(on ? (w.value | (1u << bit)) : (w.value & ~(1u << bit)));
}

bool TagCache::GetWords(int line_index, int unit, Area area, int first, int count, std::chrono::milliseconds max_age,
                        uint16_t* out) const {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = words_.find({line_index, unit, int(area)});
  if (it == words_.end() || first < 0 || first + count > int(it->second.size())) return false;
  for (int i = 0; i < count; ++i) {
    const Word& w = it->second[size_t(first) + size_t(i)];
    if (!w.good || now - w.time > max_age) return false;
    out[i] = w.value;
  }
  return true;
}

}  // namespace gw

namespace gw {

void TagCache::ForgetWords(int line_index, int unit, Area area, int first, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = words_.find({line_index, unit, int(area)});
  if (it == words_.end()) return;
  for (int i = std::max(0, first); i < first + count && i < int(it->second.size()); ++i)
    it->second[size_t(i)].good = false;
}

void TagCache::UnscanWords(int line_index, int unit, Area area, int first, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = words_.find({line_index, unit, int(area)});
  if (it == words_.end()) return;
  for (int i = std::max(0, first); i < first + count && i < int(it->second.size()); ++i) it->second[size_t(i)] = {};
}

}  // namespace gw
