// The tag cache: the last value of every scanned tag and of every PLC word
// the gateway has read, each with its quality, the reason for a bad one and
// the time of the read. Thread-safe: line schedulers write, the Modbus
// server, the MQTT publisher and the metrics read and subscribe.
//
// Subscribers are called on the writing thread (a line's scheduler), after
// the cache's lock is released, for every change of a tag's value or
// quality; they must be quick and must not block on the line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "area.h"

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
  bool text = false;     // a string tag
  bool retired = false;  // its line was replaced by a reload: kept for its id only
};

struct TagValue {
  std::vector<double> numbers;                        // one per element (words, bits, floats, longs)
  std::string text;                                   // a string tag's characters
  Quality quality = Quality::Stale;                   // Stale with no read_time: never read
  std::string reason;                                 // why it is stale or failed
  std::chrono::system_clock::time_point read_time{};  // of the last good read
  uint64_t changes = 0;                               // counts updates
};

using TagListener = std::function<void(const TagInfo&, const TagValue&)>;

class TagCache {
 public:
  // Tags are declared before the lines start; ids are dense from 0.
  size_t AddTag(TagInfo info);
  std::vector<TagInfo> tags() const;
  std::optional<TagInfo> tag(size_t id) const;
  std::optional<TagValue> value(size_t id) const;
  std::optional<size_t> FindTag(const std::string& line, const std::string& unit, const std::string& name) const;

  int Subscribe(TagListener listener);
  void Unsubscribe(int token);

  // A good read of a tag.
  void SetTag(size_t id, std::vector<double> numbers, std::string text = "");
  // A failed read (refused or no answer) of a tag: its value is kept.
  void FailTag(size_t id, const std::string& reason);
  // A demoted unit or a lost line: its values are kept, marked stale.
  void MarkUnitStale(int line_index, int unit, const std::string& reason);

  // A reload replaced the line: its words are forgotten (the new line may
  // lead to another PLC) and its tags retired, marked stale.
  void RetireLine(int line_index);

  // PLC words, for Modbus. Scans make words known (scanned = true); other
  // reads and confirmed writes only refresh words already known, so that
  // only scanned ranges are answered from the cache. GetWords succeeds when
  // every word is known, good and younger than max_age.
  void SetWords(int line_index, int unit, Area area, int first, const uint16_t* words, int count, bool scanned);
  void SetBit(int line_index, int unit, Area area, int word, int bit, bool on);
  bool GetWords(int line_index, int unit, Area area, int first, int count, std::chrono::milliseconds max_age,
                uint16_t* out) const;

 private:
  struct Word {
    uint16_t value = 0;
    bool good = false;
    bool scanned = false;  // in a scanned range
    std::chrono::steady_clock::time_point time{};
  };
  void Notify(size_t id);
  std::vector<Word>& Area_(int line_index, int unit, Area area);

  mutable std::mutex mutex_;  // guards everything below
  std::vector<TagInfo> infos_;
  std::vector<TagValue> values_;
  std::map<std::tuple<int, int, int>, std::vector<Word>> words_;
  std::map<int, TagListener> listeners_;
  int next_token_ = 1;
};

}  // namespace gw
