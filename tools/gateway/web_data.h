// What the commissioning page shows, shaped without I/O: the overview
// document (lines, units, tags) from a snapshot, the bounded history of the
// numeric tags and its decimation for a plot, and the bounded ring of the
// wire's recent frames. The web console (web_console.h) only feeds and
// serves these.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "metrics.h"

namespace gw {

// The overview as JSON: every line (device state, utilisation, scan lag),
// its units (mode, health with the reason and the seconds to the next
// probe, the last error) and its tags (value, engineering unit, quality,
// reason, age, whether the page may write it). writes: the page may write
// at all ([http] writes).
std::string RenderOverview(const GatewaySnapshot& snapshot, bool writes);

// A line's busy time at one moment, and the busy fraction over the last
// `span` from such samples: window keeps them (oldest first) and is trimmed
// here to one sample at or before the span's start and those after it.
// -1 until two samples are there, or when the older one is more than two
// spans old. A line made anew (another `created`)
// starts a new window.
struct BusySample {
  std::chrono::steady_clock::time_point created{};  // of the line's counters
  std::chrono::steady_clock::time_point at{};
  uint64_t busy_us = 0;
};
double RecentBusy(std::deque<BusySample>* window, const BusySample& now, std::chrono::steady_clock::duration span);

// The PLC's mode from the status word's bits 9-8 as the page names it;
// "unknown" for -1 (not read yet).
const char* ModeName(int mode);

// One point of a tag's history: milliseconds since the epoch, and the
// value, or a gap (the tag was not good from then on).
struct TrendPoint {
  int64_t t_ms = 0;
  double value = 0;
  bool gap = false;
  bool operator==(const TrendPoint&) const = default;
};

// The recent history of each numeric tag (its first element), bounded in
// age and in points, so that memory stays flat whatever the tags do.
// Thread-safe: the lines add, the page reads.
class TrendStore {
 public:
  TrendStore(std::chrono::milliseconds span, size_t max_points) : span_(span), max_points_(max_points) {}
  // A good value, or a gap. A gap after a gap, and the same value again
  // within a second, add nothing (a steady tag costs nothing).
  void Add(size_t tag, int64_t t_ms, double value, bool good);
  // The points of a tag younger than the span before now_ms.
  std::vector<TrendPoint> Points(size_t tag, int64_t now_ms) const;
  // Every tag's points, the same way.
  std::map<size_t, std::vector<TrendPoint>> All(int64_t now_ms) const;
  // A tag dropped by a reload.
  void Forget(size_t tag);

 private:
  std::chrono::milliseconds span_;
  size_t max_points_;
  mutable std::mutex mutex_;
  std::map<size_t, std::deque<TrendPoint>> tags_;
};

// At most about `buckets` * 2 points for a plot of points spread over
// [from_ms, to_ms]: in each time bucket its lowest and highest value (in
// time order), so that spikes survive; a gap survives as a gap.
std::vector<TrendPoint> Decimate(const std::vector<TrendPoint>& points, int64_t from_ms, int64_t to_ms, size_t buckets);

// The JSON of a tag's trend for the page: {"tag", "from", "to", "points":
// [[t, value or null], ...]}.
std::string RenderTrend(size_t tag, const std::vector<TrendPoint>& points, int64_t from_ms, int64_t to_ms);
// Every tag's, for the small plots: {"from", "to", "tags": {"<id>": [...]}}.
std::string RenderTrends(const std::map<size_t, std::vector<TrendPoint>>& tags, int64_t from_ms, int64_t to_ms);

// The most recent lines of a serial line's traffic: frames as the
// simulator's trace writes them, and the driver's reason for each failed
// transaction. Bounded; each entry numbered so that a page asks only for
// what it has not seen. Thread-safe.
inline constexpr size_t kWireEntries = 300;  // a few seconds of a busy line
struct WireEntry {
  uint64_t seq = 0;
  std::string text;
  bool operator==(const WireEntry&) const = default;
};
class WireRing {
 public:
  explicit WireRing(size_t capacity) : capacity_(capacity) {}
  void Push(std::string text);
  // The entries numbered above `after`, oldest first.
  std::vector<WireEntry> Since(uint64_t after) const;

 private:
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<WireEntry> entries_;
  uint64_t next_ = 1;
};
std::string RenderWire(const std::string& line, const std::vector<WireEntry>& entries);

}  // namespace gw
