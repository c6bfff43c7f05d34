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

size_t TagCache::AddTag(TagInfo info) {
  std::lock_guard<std::mutex> lock(mutex_);
  info.id = infos_.size();
  infos_.push_back(std::move(info));
  TagValue value;
  value.reason = "not read yet";
  values_.push_back(value);
  return infos_.size() - 1;
}

std::vector<TagInfo> TagCache::tags() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return infos_;
}

std::optional<TagInfo> TagCache::tag(size_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= infos_.size()) return std::nullopt;
  return infos_[id];
}

std::optional<TagValue> TagCache::value(size_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (id >= values_.size()) return std::nullopt;
  return values_[id];
}

std::optional<size_t> TagCache::FindTag(const std::string& line, const std::string& unit,
                                        const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const TagInfo& info : infos_)
    if (!info.retired && info.line == line && info.unit == unit && info.name == name) return info.id;
  return std::nullopt;
}

void TagCache::RetireLine(int line_index) {
  std::vector<size_t> changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = words_.begin(); it != words_.end();)
      it = std::get<0>(it->first) == line_index ? words_.erase(it) : std::next(it);
    for (TagInfo& info : infos_) {
      if (info.line_index != line_index || info.retired) continue;
      info.retired = true;
      TagValue& v = values_[info.id];
      v.quality = Quality::Stale;
      v.reason = "removed by a reload";
      ++v.changes;
      changed.push_back(info.id);
    }
  }
  for (size_t id : changed) Notify(id);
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
  std::vector<TagListener> listeners;
  TagInfo info;
  TagValue value;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listeners_.empty()) return;
    for (const auto& [token, listener] : listeners_) listeners.push_back(listener);
    info = infos_[id];
    value = values_[id];
  }
  for (const TagListener& listener : listeners) listener(info, value);
}

void TagCache::SetTag(size_t id, std::vector<double> numbers, std::string text) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= values_.size()) return;
    TagValue& v = values_[id];
    changed = v.quality != Quality::Good || v.numbers != numbers || v.text != text;
    v.numbers = std::move(numbers);
    v.text = std::move(text);
    v.quality = Quality::Good;
    v.reason.clear();
    v.read_time = std::chrono::system_clock::now();
    if (changed) ++v.changes;
  }
  if (changed) Notify(id);
}

void TagCache::FailTag(size_t id, const std::string& reason) {
  bool changed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= values_.size()) return;
    TagValue& v = values_[id];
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
    for (size_t id = 0; id < infos_.size(); ++id) {
      if (infos_[id].line_index != line_index || infos_[id].unit_id != unit) continue;
      TagValue& v = values_[id];
      if (v.quality == Quality::Stale && v.reason == reason) continue;
      v.quality = Quality::Stale;
      v.reason = reason;
      ++v.changes;
      changed.push_back(id);
    }
    for (auto& [key, words] : words_)
      if (std::get<0>(key) == line_index && std::get<1>(key) == unit)
        for (Word& word : words) word.good = false;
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
    Word& w = words[size_t(first + i)];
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
    const Word& w = it->second[size_t(first + i)];
    if (!w.good || now - w.time > max_age) return false;
    out[i] = w.value;
  }
  return true;
}

}  // namespace gw
