// The commissioning page's data shaped from copies (see web_data.h).
#include "web_data.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>

namespace gw {

namespace {

using nlohmann::json;
using SystemClock = std::chrono::system_clock;

int64_t EpochMs(SystemClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Busy fraction of a line since its scheduler was made.
double BusyFraction(const LineCounts& c, std::chrono::steady_clock::time_point now) {
  // busy_us is in microseconds over wall seconds, capped at 1: created 20 s ago with 5,000,000 µs
  // busy gives 0.25; no elapsed time gives 0.
  const double wall = std::chrono::duration<double>(now - c.created).count();
  return wall > 0 ? std::min(1.0, double(c.busy_us) / 1e6 / wall) : 0.0;
}

// Numbers JSON can carry; a value that is not (NaN, infinite) is null.
json Finite(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// Optional fields appear only when meaningful. A default read_time means the tag was never read,
// so it gets no age_s. A bad tag with no reason that was never read says "not read yet".
json Tag(const TagSnapshot& tag_value, SystemClock::time_point now) {
  const TagInfo& tag = tag_value.info;
  const TagValue& value = tag_value.value;
  json t = {{"id", tag.id},
            {"unit", tag.unit},
            {"name", tag.name},
            {"address", tag.address},
            {"type", ValueTypeName(tag.type)},
            {"quality", QualityName(value.quality)},
            {"writable", tag.writable},
            {"numeric", !tag.text}};
  if (!tag.eng.unit.empty()) t["eng_unit"] = tag.eng.unit;
  if (value.read_time != SystemClock::time_point{})
    t["age_s"] = std::chrono::duration<double>(now - value.read_time).count();
  if (value.quality != Quality::Good)
    t["reason"] = value.reason.empty() && value.read_time == SystemClock::time_point{} ? std::string("not read yet")
                                                                                       : value.reason;
  if (tag.text) {
    t["text"] = value.text;
  } else {
    json numbers = json::array();
    // NaN and infinite elements become null, keeping the document valid JSON.
    std::ranges::transform(value.numbers, std::back_inserter(numbers), Finite);
    t["values"] = std::move(numbers);
  }
  return t;
}

}  // namespace

// A sample from another scheduler (created differs), a busy count that went down, or a time that
// went back starts the window afresh. Trimming keeps as base the newest sample at or before now
// minus span.
double RecentBusy(std::deque<BusySample>* window, const BusySample& now, std::chrono::steady_clock::duration span) {
  if (!window->empty() &&
      (window->back().created != now.created || window->back().busy_us > now.busy_us || window->back().at > now.at))
    window->clear();
  window->push_back(now);
  while (window->size() > 2 && (*window)[1].at <= now.at - span) window->pop_front();
  // A base far older than the span (nobody asked for a while) says little
  // about lately.
  if (window->size() > 1 && window->front().at < now.at - 2 * span) window->pop_front();
  // Example with span 10 s: samples (0 s, 0) and (10 s, 2e6) give 0.2. A third sample (25 s, 3e6)
  // drops the first, so the base is 10 s and the result is 1e6/1e6/15 ≈ 0.067.
  const BusySample& base = window->front();
  const double wall = std::chrono::duration<double>(now.at - base.at).count();
  // -1 tells the caller there is no recent figure yet, and RenderOverview then falls back to the
  // since-start fraction.
  if (window->size() < 2 || wall <= 0) return -1;
  return std::min(1.0, double(now.busy_us - base.busy_us) / 1e6 / wall);
}

// Only codes 0, 2 and 3 have names; any other code, 1 included, is "unknown".
const char* ModeName(int mode) {
  switch (mode) {
    case 0: return "PROGRAM";
    case 2: return "RUN";
    case 3: return "MONITOR";
    default: return "unknown";
  }
}

// Each line's tags are found by scanning every tag and keeping those of its index that are not
// retired. "utilisation" is the recent figure when RecentBusy gave one (≥ 0), otherwise the
// since-start one, and "utilisation_recent" says which.
std::string RenderOverview(const GatewaySnapshot& s, bool writes) {
  json doc;
  doc["name"] = s.name;
  doc["version"] = s.version;
  doc["now_ms"] = EpochMs(s.now);
  doc["writes"] = writes;
  doc["healthy"] = CheckHealth(s).healthy;
  json lines = json::array();
  for (const LineSnapshot& line : s.lines) {
    const LineCounts& c = line.counters;
    json units = json::array();
    for (const UnitSnapshot& unit : line.units) {
      json u = {{"id", unit.id},
                {"name", unit.name},
                {"mode", ModeName(unit.mode)},
                {"health", unit.demoted ? "demoted" : "online"}};
      if (unit.demoted) {
        u["reason"] = unit.reason;
        // A negative next_probe_ms leaves the field out.
        if (unit.next_probe_ms >= 0) u["next_probe_s"] = double(unit.next_probe_ms) / 1000;
      }
      if (!unit.last_error.empty()) {
        u["last_error"] = unit.last_error;
        u["last_error_age_s"] = std::chrono::duration<double>(s.now - unit.last_error_time).count();
      }
      units.push_back(std::move(u));
    }
    json tags = json::array();
    for (const TagSnapshot& tag : s.tags)
      if (!tag.info.retired && tag.info.line_index == line.index) tags.push_back(Tag(tag, s.now));
    lines.push_back({{"name", line.name},
                     {"index", line.index},
                     {"port", line.port},
                     {"baud", line.baud},
                     {"device", c.device_lost ? "lost" : "open"},
                     {"utilisation", line.recent_busy >= 0 ? line.recent_busy : BusyFraction(c, s.steady_now)},
                     {"utilisation_recent", line.recent_busy >= 0},
                     {"utilisation_since_start", BusyFraction(c, s.steady_now)},
                     {"scan_lag_ms", c.scan_lag_ms},
                     {"scan_lag_max_ms", c.scan_lag_max_ms},
                     {"transactions", c.transactions},
                     {"no_answer", c.failed_no_answer},
                     {"refused", c.failed_refused},
                     {"units", std::move(units)},
                     {"tags", std::move(tags)}});
  }
  doc["lines"] = std::move(lines);
  // The replace handler puts U+FFFD in place of invalid UTF-8 in names or errors instead of
  // letting dump throw.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// One gap point marks an outage: a bad sample right after a gap is dropped, as is a bad first
// sample. A good repeat of the last value within 1000 ms of it is not stored.
void TrendStore::Add(size_t tag, int64_t t_ms, double value, bool good) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::deque<TrendPoint>& points = tags_[tag];
  if (!points.empty()) {
    const TrendPoint& last = points.back();
    if (!good && last.gap) return;
    if (good && !last.gap && last.value == value && t_ms - last.t_ms < 1000) return;
  } else if (!good) {
    return;  // nothing to break yet
  }
  // A gap stores 0, which PointList turns into null.
  points.push_back({t_ms, good ? value : 0.0, !good});
  // Trimming drops points past max_points_ or older than the span before this one, but never the
  // last remaining point.
  const int64_t oldest = t_ms - span_.count();
  while (points.size() > max_points_ || (points.size() > 1 && points.front().t_ms < oldest)) points.pop_front();
}

// Filtered again at read time, so a tag that has not changed lately shows none of its stale
// points; the copy is made under the lock.
std::vector<TrendPoint> TrendStore::Points(size_t tag, int64_t now_ms) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = tags_.find(tag);
  if (found == tags_.end()) return {};
  std::vector<TrendPoint> out;
  const int64_t oldest = now_ms - span_.count();
  std::ranges::copy_if(found->second, std::back_inserter(out), [&](const TrendPoint& p) { return p.t_ms >= oldest; });
  return out;
}

// A tag whose points are all stale still appears, with an empty vector.
std::map<size_t, std::vector<TrendPoint>> TrendStore::All(int64_t now_ms) const {
  std::map<size_t, std::vector<TrendPoint>> out;
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t oldest = now_ms - span_.count();
  for (const auto& [id, points] : tags_) {
    std::vector<TrendPoint>& mine = out[id];
    std::ranges::copy_if(points, std::back_inserter(mine), [&](const TrendPoint& p) { return p.t_ms >= oldest; });
  }
  return out;
}

void TrendStore::Forget(size_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  tags_.erase(tag);
}

// Input with at most two points per bucket, zero buckets, or an empty range comes back unchanged.
// bucket_of clamps to -1..buckets, so points before from_ms or after to_ms share one edge bucket
// each. Example: 300 buckets over 600 s gives a width of 2000 ms.
std::vector<TrendPoint> Decimate(const std::vector<TrendPoint>& points, int64_t from_ms, int64_t to_ms,
                                 size_t buckets) {
  if (buckets == 0 || to_ms <= from_ms || points.size() <= buckets * 2) return points;
  const double width = double(to_ms - from_ms) / double(buckets);
  const auto bucket_of = [&](int64_t t) {
    const double b = std::floor(double(t - from_ms) / width);
    return int64_t(std::clamp(b, -1.0, double(buckets)));
  };
  std::vector<TrendPoint> out;
  size_t i = 0;
  while (i < points.size()) {
    const int64_t bucket = bucket_of(points[i].t_ms);
    // A run of good points within one bucket: its lowest and highest; a
    // gap ends the run and is kept.
    size_t lo = i, hi = i, j = i;
    bool any = false;
    // A run stops at a bucket change or a gap, so a gap is never merged into a minimum or maximum.
    for (; j < points.size() && bucket_of(points[j].t_ms) == bucket && !points[j].gap; ++j) {
      if (!any || points[j].value < points[lo].value) lo = j;
      if (!any || points[j].value > points[hi].value) hi = j;
      any = true;
    }
    if (!any) {
      out.push_back(points[i]);  // a gap
      ++i;
      continue;
    }
    // lo and hi are put out in index order, so the output stays in time order.
    out.push_back(points[std::min(lo, hi)]);
    if (lo != hi) out.push_back(points[std::max(lo, hi)]);
    i = j;
  }
  return out;
}

namespace {
json PointList(const std::vector<TrendPoint>& points) {
  json list = json::array();
  std::ranges::transform(points, std::back_inserter(list), [](const TrendPoint& p) {
    // Each point becomes a [t_ms, value] pair, with null for a gap or a non-finite value.
    return json::array({p.t_ms, p.gap ? json(nullptr) : Finite(p.value)});
  });
  return list;
}
}  // namespace

std::string RenderTrend(size_t tag, const std::vector<TrendPoint>& points, int64_t from_ms, int64_t to_ms) {
  return json{{"tag", tag}, {"from", from_ms}, {"to", to_ms}, {"points", PointList(points)}}.dump();
}

std::string RenderTrends(const std::map<size_t, std::vector<TrendPoint>>& tags, int64_t from_ms, int64_t to_ms) {
  json all = json::object();
  for (const auto& [id, points] : tags) all[std::to_string(id)] = PointList(points);
  return json{{"from", from_ms}, {"to", to_ms}, {"tags", std::move(all)}}.dump();
}

// seq rises by one for each push; when the ring is over capacity_, the oldest entries are dropped.
void WireRing::Push(std::string text) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back({next_++, std::move(text)});
  while (entries_.size() > capacity_) entries_.pop_front();
}

// A page passes the last seq it received and gets only newer entries; any trimmed away in between
// are skipped without notice.
std::vector<WireEntry> WireRing::Since(uint64_t after) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<WireEntry> out;
  std::ranges::copy_if(entries_, std::back_inserter(out), [&](const WireEntry& e) { return e.seq > after; });
  return out;
}

std::string RenderWire(const std::string& line, const std::vector<WireEntry>& entries) {
  json list = json::array();
  std::ranges::transform(entries, std::back_inserter(list), [](const WireEntry& e) {
    return json::array({e.seq, e.text});
  });
  return json{{"line", line}, {"entries", std::move(list)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace gw
