// Sparkplug B's decisions, free of threads and sockets: topics, sequence
// numbers, datatypes, a tag's metric (value, quality, engineering
// properties), the host's STATE, and the payload's encoding and decoding
// (protobuf-c, from sparkplug_b.proto). The edge node (sparkplug_node.h)
// only carries them out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache.h"

namespace gw::spb {

inline constexpr const char* kNamespace = "spBv1.0";

enum class MessageType { NBirth, NDeath, DBirth, DDeath, NData, DData, NCmd, DCmd };
const char* MessageTypeName(MessageType type);  // "NBIRTH" ...

// spBv1.0/<group>/<type>/<node>[/<device>]
std::string Topic(const std::string& group, MessageType type, const std::string& node, const std::string& device = "");
// spBv1.0/STATE/<host>
std::string StateTopic(const std::string& host_id);
struct TopicParts {
  MessageType type = MessageType::NData;
  std::string group, node, device;
};
std::optional<TopicParts> ParseTopic(std::string_view topic);

// A unit is the device "<line>:<unit>".
std::string DeviceId(const std::string& line, const std::string& unit);

// seq runs 0..255 over every message of a session but the death; the
// birth starts it at 0. bdSeq, one per connection, wraps the same way.
inline uint64_t NextSeq(uint64_t seq) { return (seq + 1) % 256; }

// Datatype codes on the wire.
enum DataType : uint32_t {
  kInt8 = 1,
  kInt16 = 2,
  kInt32 = 3,
  kInt64 = 4,
  kUInt8 = 5,
  kUInt16 = 6,
  kUInt32 = 7,
  kUInt64 = 8,
  kFloat = 9,
  kDouble = 10,
  kBoolean = 11,
  kString = 12,
  kDateTime = 13,
  kText = 14,
  kPropertySet = 20,
};
uint32_t DataTypeOf(ValueType type);

// The "Quality" property, in the codes the common hosts read: good 192,
// stale 500, failed (or never read) 0.
inline constexpr int32_t kQualityGood = 192, kQualityStale = 500, kQualityBad = 0;
int32_t QualityCode(Quality quality, bool ever_read);

// Node metrics: bdSeq and the node controls, with fixed aliases below the tags'.
inline constexpr const char* kBdSeq = "bdSeq";
inline constexpr const char* kRebirth = "Node Control/Rebirth";
inline constexpr const char* kNextServer = "Node Control/Next Server";
inline constexpr uint64_t kAliasRebirth = 1, kAliasNextServer = 2;
// A tag's element: its metric's alias, and back. Elements above 65535 have none.
uint64_t TagAlias(size_t tag_id, int element);
struct AliasTarget {
  size_t tag_id = 0;
  int element = 0;
};
std::optional<AliasTarget> TagOfAlias(uint64_t alias);
// "<tag>" for one element, "<tag>/<i>" for each of several.
std::string MetricName(const TagInfo& info, int element);

struct Property {
  std::string key;
  uint32_t type = kInt32;
  double number = 0;  // Int32, Double, Boolean (0/1)
  std::string text;   // String
};

struct Metric {
  std::string name;  // empty: not sent (data by alias)
  std::optional<uint64_t> alias;
  uint64_t timestamp = 0;  // ms since the epoch
  uint32_t datatype = kUInt16;
  bool is_null = false;
  double number = 0;  // numbers and booleans
  std::string text;   // strings
  std::vector<Property> properties;
};

struct Payload {
  uint64_t timestamp = 0;
  std::optional<uint64_t> seq;
  std::vector<Metric> metrics;
};

uint64_t EpochMs(std::chrono::system_clock::time_point time);

// A tag's element as a metric: in a birth with its name, datatype and
// engineering properties (engUnit, engLow, engHigh, readOnly); in data by
// alias only. Both carry the value (is_null before the first read), the
// read's time and the Quality property.
Metric TagMetric(const TagInfo& info, const TagValue& value, int element, bool birth, uint64_t now_ms);

// Protobuf bytes; and back, for commands (false with why on bad bytes).
std::string Encode(const Payload& payload);
bool Decode(const void* data, size_t size, Payload* out, std::string* error);

// A command metric's value as a number for a write (signed integer types
// taking their sign from their two's complement), or why it cannot be.
struct CommandValue {
  std::vector<double> numbers;
  std::string text;
  std::string refusal;  // empty: usable
};
CommandValue CommandValueFor(const Metric& metric, bool text_tag);

// The primary host's STATE: {"online":true|false,"timestamp":<ms>}.
struct HostState {
  bool online = false;
  uint64_t timestamp = 0;
};
std::optional<HostState> ParseState(std::string_view json);
// A STATE older than the one known is a late one: ignored.
bool Supersedes(const std::optional<HostState>& known, const HostState& incoming);

}  // namespace gw::spb
