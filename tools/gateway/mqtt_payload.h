// What the gateway's MQTT messages carry, as JSON text, and what a "set"
// message may carry. Pure functions: no broker, no threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cache.h"
#include "json_text.h"

namespace gw {

// 2026-12-12T17:39:21.123Z; "" for the zero time point (never read).
std::string IsoUtc(std::chrono::system_clock::time_point time);

// JSON string literals: the tools' one writer.
using hltools::JsonString;

// A tag's message: {"value":..,"unit":..,"quality":"good|stale|failed","reason":..,"time":..}.
// value: the engineering value (value_type.h), a number for one element,
// an array for a block, a string for a string tag, true/false for a bit,
// null before the first read (NaN and infinities are null too); unit only
// when the tag has one.
// reason only when the quality is not good; time is the read that gave the
// value (null when never read).
std::string TagPayload(const TagInfo& info, const TagValue& value);

// Whether a tag has anything to say yet: read at least once, or failed.
// A never-read tag published as null would replace the last good value a
// consumer holds (retained) with nothing.
bool Publishable(const TagValue& value);

// A state message of the gateway, a line or a unit: {"state":..,"reason":..,"time":..}.
std::string StatePayload(const std::string& state, const std::string& reason,
                         std::chrono::system_clock::time_point time);

// Whether a new value is worth publishing after `last` (the last one
// published): quality, reason, text or element count changed, or a number
// moved by more than deadband (any change when deadband is 0).
bool WorthPublishing(const TagValue& last, const TagValue& now, double deadband);

// What a "set" message asks for.
struct SetRequest {
  std::vector<double> numbers;  // numeric tags: one per element
  std::string text;             // string tags
  std::string id_json;          // {"id": ..} of the request, as JSON text, echoed in the result
};

// Accepted payloads: a number, true/false, an array of those, a JSON
// string (string tags; there a payload that is not JSON is the text
// itself), or an object {"value": <one of those>, "id": <any JSON scalar>}.
// Returns false with *error for anything else.
bool ParseSetPayload(const std::string& payload, bool text_tag, SetRequest* request, std::string* error);

// The id of a set message ({"id": ..} as JSON text, "" without one), read
// even when the rest of the message is refused: a refusal keeps it.
std::string SetRequestId(const std::string& payload);

// How long a set may still wait for its line, from what it arrived with.
// expiry_s: the MQTT message expiry it carries (what is left of it: the
// broker deducts the time it held the message), none when it carries none;
// then it may be max_age old. waited: how long it may have been held by the
// broker while the gateway was away (zero for a set taken live, none when
// unknown: queued for an earlier run of the gateway).
struct SetAge {
  bool expired = false;
  std::chrono::milliseconds left{0};
  std::string why;  // when expired
};
SetAge AgeOfSet(std::optional<uint32_t> expiry_s, std::optional<std::chrono::milliseconds> waited,
                std::chrono::milliseconds max_age);

// Log lines about refused sets: the first few of each period one by one,
// the rest counted and told in one line when the period is over.
class RefusalLog {
 public:
  RefusalLog(int per_period, std::chrono::milliseconds period) : per_period_(per_period), period_(period) {}
  // Whether this refusal gets its own line.
  bool Take(std::chrono::steady_clock::time_point now);
  // The refusals not logged in a period that is over (0: nothing to tell);
  // the count starts again.
  int Summary(std::chrono::steady_clock::time_point now);

 private:
  int per_period_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point start_{};
  int logged_ = 0;
  int unlogged_ = 0;
};

// The result of a set: {"ok":..,"status":..,"message":..,"id":..,"time":..}.
std::string ResultPayload(bool ok, const std::string& status, const std::string& message, const std::string& id_json,
                          std::chrono::system_clock::time_point time);

}  // namespace gw
