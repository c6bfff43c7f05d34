// What the gateway's MQTT messages carry, as JSON text, and what a "set"
// message may carry. Pure functions: no broker, no threads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cache.h"
#include "json_text.h"

namespace gw {

// 2026-12-12T17:39:21.123Z; "" for the zero time point (never read).
std::string IsoUtc(std::chrono::system_clock::time_point time);

// JSON string literals: the tools' one writer.
using hltools::JsonString;

// A tag's message: {"value":..,"quality":"good|stale|failed","reason":..,"time":..}.
// value: a number for one element, an array for a block, a string for a
// string tag, null before the first read (NaN and infinities are null too).
// reason only when the quality is not good; time is the read that gave the
// value (null when never read).
std::string TagPayload(const TagInfo& info, const TagValue& value);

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

// The result of a set: {"ok":..,"status":..,"message":..,"id":..,"time":..}.
std::string ResultPayload(bool ok, const std::string& status, const std::string& message, const std::string& id_json,
                          std::chrono::system_clock::time_point time);

}  // namespace gw
