// The tag cache: the last value of every scanned tag and of every PLC word
// the gateway has read, each with its quality, the reason for a bad one and
// the time of the read. Thread-safe: line schedulers write, the Modbus
// server, the MQTT publisher and the metrics read and subscribe.
//
// Subscribers are called on the writing thread (a line's scheduler), after
// the cache's lock is released, for every change of a tag's value or
// quality; they must be quick and must not block on the line.
//
// A tag is known by (line, unit, name). A reload retires the tags of the
// lines it replaces; the new lines add theirs, and a tag added again under
// the same names takes its id, value and quality back (its value is
// forgotten only when its address, count or kind changed). The tags that
// no line took back are then dropped: one last notice (stale, "removed by
// a reload") and their memory freed. Ids are small and dense: a freed id
// is given to the next new tag.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "area.h"
#include "value_type.h"

namespace gw {

enum class Quality { Good, Stale, Failed };
const char* QualityName(Quality quality);

struct TagInfo {
  size_t id = 0;
  std::string line;  // line name
  int line_index = 0;
  std::string unit;  // unit name
  int unit_id = 0;
  std::string name;     // tag name
  std::string address;  // driver address text
  int count = 1;
  bool writable = false;
  bool text = false;                       // a string tag
  bool bit = false;                        // bits (published as true/false)
  ValueType type = ValueType::UInt16;      // of each element, as every interface shows it
  ValueType raw_type = ValueType::UInt16;  // as the driver decodes it, a stated type applied (before scaling)
  Engineering eng;                         // scale, offset, unit and write range
  int period_ms = 0;                       // its scan period (0: not scanned)
  bool retired = false;                    // its line was replaced by a reload; dropped unless a new line takes it back
};

struct TagValue {
  std::vector<double> numbers;                        // one per element, engineering values (value_type.h)
  std::string text;                                   // a string tag's characters
  Quality quality = Quality::Stale;                   // Stale with no read_time: never read
  std::string reason;                                 // why it is stale or failed
  std::chrono::system_clock::time_point read_time{};  // of the last good read
  uint64_t changes = 0;                               // counts updates
};

// A good tag not refreshed within this many of its scan periods turns
// stale ("overdue"): a line too busy to scan it must not leave an old
// value looking good.
inline constexpr int kOverduePeriods = 3;
bool Overdue(Quality quality, int period_ms, std::chrono::steady_clock::duration since_refresh);

using TagListener = std::function<void(const TagInfo&, const TagValue&)>;

class TagCache {
 public:
  // A new tag, or a retired one with the same line, unit and tag names
  // taken back under its id.
  size_t AddTag(TagInfo info);
  // The tags held, by id (there may be gaps where tags were dropped).
  std::vector<TagInfo> tags() const;
  std::optional<TagInfo> tag(size_t id) const;
  std::optional<TagValue> value(size_t id) const;
  std::optional<size_t> FindTag(const std::string& line, const std::string& unit, const std::string& name) const;

  int Subscribe(TagListener listener);
  void Unsubscribe(int token);

  // A good read of a tag: numbers as the driver decodes them (words
  // unsigned, longs signed), turned here, in the one place for every
  // interface, into the tag's type (TypedRaw) and engineering value.
  void SetTag(size_t id, std::vector<double> numbers, std::string text = "");
  // A failed read (refused or no answer) of a tag: its value is kept.
  void FailTag(size_t id, const std::string& reason);
  // A demoted unit or a lost line: its values are kept, marked stale.
  void MarkUnitStale(int line_index, int unit, const std::string& reason);
  // The good tags that are Overdue at `now` turn stale, reason "overdue";
  // their next good read makes them good again.
  void MarkOverdue(std::chrono::steady_clock::time_point now);

  // A reload replaced the line: its words are forgotten (the new line may
  // lead to another PLC) and its tags retired, their values kept for a new
  // line that takes them back.
  void RetireLine(int line_index);
  // The end of a reload: the retired tags no new line took back are
  // marked stale ("removed by a reload"), subscribers told, and freed.
  void DropRetired();

  // What the cache holds: tags (retired ones included) and the slots for
  // them (the most tags held at once).
  size_t TagCount() const;
  size_t SlotCount() const;

  // PLC words, for Modbus. Scans make words known (scanned = true); other
  // reads and confirmed writes only refresh words already known, so that
  // only scanned ranges are answered from the cache. GetWords succeeds when
  // every word is known, good and younger than max_age.
  void SetWords(int line_index, int unit, Area area, int first, const uint16_t* values, int count, bool scanned);
  void SetBit(int line_index, int unit, Area area, int word, int bit, bool on);
  bool GetWords(int line_index, int unit, Area area, int first, int count, std::chrono::milliseconds max_age,
                uint16_t* out) const;
  // Known words whose value is no longer known (a typed tag written over
  // them): Modbus reads them from the PLC until a scan knows them again.
  void ForgetWords(int line_index, int unit, Area area, int first, int count);
  // Words no scan reads any more (a learned scan left): unknown again, so
  // that Modbus reads them from the PLC and nothing answers them as scanned.
  void UnscanWords(int line_index, int unit, Area area, int first, int count);

 private:
  struct Word {
    uint16_t value = 0;
    bool good = false;
    bool scanned = false;  // in a scanned range
    std::chrono::steady_clock::time_point time{};
  };
  struct Tag {
    TagInfo info;
    TagValue value;
    std::chrono::steady_clock::time_point refreshed = std::chrono::steady_clock::now();  // last good read
  };
  void Notify(size_t id);
  void Notify(const std::vector<std::pair<TagInfo, TagValue>>& changes);
  Tag* Find(size_t id);
  std::vector<Word>& Area_(int line_index, int unit, Area area);

  mutable std::mutex mutex_;              // guards everything below
  std::vector<std::optional<Tag>> tags_;  // by id; empty where a tag was dropped
  std::set<size_t> free_ids_;
  std::map<std::tuple<int, int, int>, std::vector<Word>> words_;
  std::map<int, TagListener> listeners_;
  int next_token_ = 1;
};

}  // namespace gw
