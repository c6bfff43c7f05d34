#include "sparkplug.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
// Generated at build time by protoc-c from sparkplug_b.proto.
#include <sparkplug_b.pb-c.h>

namespace gw::spb {

namespace {

constexpr MessageType kTypes[] = {MessageType::NBirth, MessageType::NDeath, MessageType::DBirth, MessageType::DDeath,
                                  MessageType::NData,  MessageType::DData,  MessageType::NCmd,   MessageType::DCmd};

std::vector<std::string_view> Levels(std::string_view topic) {
  std::vector<std::string_view> levels;
  size_t from = 0;
  for (;;) {
    const size_t at = topic.find('/', from);
    levels.push_back(topic.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return levels;
    from = at + 1;
  }
}

using PbPayload = Hostlink__Sparkplug__Payload;
using PbMetric = Hostlink__Sparkplug__Payload__Metric;
using PbPropertySet = Hostlink__Sparkplug__Payload__PropertySet;
using PbPropertyValue = Hostlink__Sparkplug__Payload__PropertyValue;

// Integers of 32 bits or fewer travel as uint32, signed ones as their two's
// complement.
uint32_t IntBits(double value) {
  if (value < 0) return uint32_t(int32_t(std::max(value, double(std::numeric_limits<int32_t>::min()))));
  return uint32_t(std::min(value, double(std::numeric_limits<uint32_t>::max())));
}

bool IntType(uint32_t type) {
  return type == kInt8 || type == kInt16 || type == kInt32 || type == kUInt8 || type == kUInt16 || type == kUInt32;
}

}  // namespace

const char* MessageTypeName(MessageType type) {
  switch (type) {
    case MessageType::NBirth: return "NBIRTH";
    case MessageType::NDeath: return "NDEATH";
    case MessageType::DBirth: return "DBIRTH";
    case MessageType::DDeath: return "DDEATH";
    case MessageType::NData: return "NDATA";
    case MessageType::DData: return "DDATA";
    case MessageType::NCmd: return "NCMD";
    case MessageType::DCmd: return "DCMD";
  }
  return "?";
}

std::string Topic(const std::string& group, MessageType type, const std::string& node, const std::string& device) {
  std::string topic = std::string(kNamespace) + "/" + group + "/" + MessageTypeName(type) + "/" + node;
  if (!device.empty()) topic += "/" + device;
  return topic;
}

std::string StateTopic(const std::string& host_id) { return std::string(kNamespace) + "/STATE/" + host_id; }

std::optional<TopicParts> ParseTopic(std::string_view topic) {
  const auto levels = Levels(topic);
  if (levels.size() < 4 || levels.size() > 5 || levels[0] != kNamespace ||
      std::ranges::any_of(levels, [](std::string_view level) { return level.empty(); }))
    return std::nullopt;
  for (MessageType type : kTypes) {
    if (levels[2] != MessageTypeName(type)) continue;
    const bool device = type == MessageType::DBirth || type == MessageType::DDeath || type == MessageType::DData ||
                        type == MessageType::DCmd;
    if (levels.size() != (device ? 5u : 4u)) return std::nullopt;
    return TopicParts{type, std::string(levels[1]), std::string(levels[3]), device ? std::string(levels[4]) : ""};
  }
  return std::nullopt;
}

std::string DeviceId(const std::string& line, const std::string& unit) { return line + ":" + unit; }

uint32_t DataTypeOf(ValueType type) {
  switch (type) {
    case ValueType::Bool: return kBoolean;
    case ValueType::Int16: return kInt16;
    case ValueType::UInt16: return kUInt16;
    case ValueType::Int32: return kInt32;
    case ValueType::UInt32: return kUInt32;
    case ValueType::Float32: return kFloat;
    case ValueType::Double: return kDouble;
    case ValueType::String: return kString;
  }
  return kDouble;
}

int32_t QualityCode(Quality quality, bool ever_read) {
  if (!ever_read) return kQualityBad;
  switch (quality) {
    case Quality::Good: return kQualityGood;
    case Quality::Stale: return kQualityStale;
    case Quality::Failed: return kQualityBad;
  }
  return kQualityBad;
}

uint64_t TagAlias(size_t tag_id, int element) { return (uint64_t(tag_id) + 1) << 16 | uint64_t(element & 0xFFFF); }

std::optional<AliasTarget> TagOfAlias(uint64_t alias) {
  if (alias < (uint64_t(1) << 16)) return std::nullopt;
  return AliasTarget{size_t((alias >> 16) - 1), int(alias & 0xFFFF)};
}

std::string MetricName(const TagInfo& info, int element) {
  if (info.count <= 1 || info.text) return info.name;
  return info.name + "/" + std::to_string(element);
}

uint64_t EpochMs(std::chrono::system_clock::time_point time) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  return ms < 0 ? 0 : uint64_t(ms);
}

Metric TagMetric(const TagInfo& info, const TagValue& value, int element, bool birth, uint64_t now_ms) {
  Metric m;
  const bool ever_read = value.read_time.time_since_epoch().count() != 0;
  if (birth) m.name = MetricName(info, element);
  m.alias = TagAlias(info.id, element);
  m.datatype = DataTypeOf(info.text ? ValueType::String : info.type);
  m.timestamp = ever_read ? EpochMs(value.read_time) : now_ms;
  if (info.text) {
    m.text = value.text;
    m.is_null = !ever_read;
  } else if (element >= 0 && size_t(element) < value.numbers.size() && ever_read) {
    m.number = value.numbers[size_t(element)];
    // A float or double NaN is a value; an integer cannot hold one.
    m.is_null = std::isnan(m.number) && m.datatype != kFloat && m.datatype != kDouble;
  } else {
    m.is_null = true;
  }
  if (birth) {
    if (!info.eng.unit.empty()) m.properties.push_back({"engUnit", kString, 0, info.eng.unit});
    if (info.eng.min) m.properties.push_back({"engLow", kDouble, *info.eng.min, ""});
    if (info.eng.max) m.properties.push_back({"engHigh", kDouble, *info.eng.max, ""});
    m.properties.push_back({"readOnly", kBoolean, info.writable ? 0.0 : 1.0, ""});
  }
  m.properties.push_back({"Quality", kInt32, double(QualityCode(value.quality, ever_read)), ""});
  return m;
}

std::string Encode(const Payload& payload) {
  // protobuf-c takes plain C structures pointing into our strings: they
  // live in these vectors until packed.
  const size_t n = payload.metrics.size();
  std::vector<PbMetric> metrics(n);
  std::vector<PbMetric*> metric_ptrs(n);
  std::vector<PbPropertySet> sets(n);
  std::vector<std::vector<PbPropertyValue>> values(n);
  std::vector<std::vector<PbPropertyValue*>> value_ptrs(n);
  std::vector<std::vector<char*>> keys(n);
  for (size_t i = 0; i < n; ++i) {
    const Metric& in = payload.metrics[i];
    PbMetric& out = metrics[i];
    hostlink__sparkplug__payload__metric__init(&out);
    metric_ptrs[i] = &out;
    if (!in.name.empty())
      out.name = const_cast<char*>(in.name.c_str());  // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
    if (in.alias) {
      out.has_alias = true;
      out.alias = *in.alias;
    }
    out.has_timestamp = true;
    out.timestamp = in.timestamp;
    out.has_datatype = true;
    out.datatype = in.datatype;
    if (in.is_null) {
      out.has_is_null = true;
      out.is_null = true;
    } else if (in.datatype == kString || in.datatype == kText) {
      out.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE;
      out.string_value =
          const_cast<char*>(in.text.c_str());  // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
    } else if (in.datatype == kBoolean) {
      out.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
      out.boolean_value = in.number != 0;
    } else if (in.datatype == kFloat) {
      out.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
      out.float_value = float(in.number);
    } else if (in.datatype == kDouble) {
      out.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE;
      out.double_value = in.number;
    } else if (IntType(in.datatype)) {
      out.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE;
      out.int_value = IntBits(in.number);
    } else {
      out.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE;
      out.long_value = in.number < 0 ? uint64_t(int64_t(in.number)) : uint64_t(in.number);
    }
    if (in.properties.empty()) continue;
    const size_t k = in.properties.size();
    values[i].resize(k);
    value_ptrs[i].resize(k);
    keys[i].resize(k);
    for (size_t j = 0; j < k; ++j) {
      const Property& p = in.properties[j];
      PbPropertyValue& v = values[i][j];
      hostlink__sparkplug__payload__property_value__init(&v);
      value_ptrs[i][j] = &v;
      keys[i][j] = const_cast<char*>(p.key.c_str());  // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
      v.has_type = true;
      v.type = p.type;
      if (p.type == kString) {
        v.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
        v.string_value = const_cast<char*>(p.text.c_str());  // NOLINT(cppcoreguidelines-pro-type-const-cast): read only
      } else if (p.type == kBoolean) {
        v.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_BOOLEAN_VALUE;
        v.boolean_value = p.number != 0;
      } else if (p.type == kDouble) {
        v.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_DOUBLE_VALUE;
        v.double_value = p.number;
      } else {
        v.value_case = HOSTLINK__SPARKPLUG__PAYLOAD__PROPERTY_VALUE__VALUE_INT_VALUE;
        v.int_value = IntBits(p.number);
      }
    }
    PbPropertySet& set = sets[i];
    hostlink__sparkplug__payload__property_set__init(&set);
    set.n_keys = k;
    set.keys = keys[i].data();
    set.n_values = k;
    set.values = value_ptrs[i].data();
    out.properties = &set;
  }
  PbPayload pb;
  hostlink__sparkplug__payload__init(&pb);
  pb.has_timestamp = true;
  pb.timestamp = payload.timestamp;
  if (payload.seq) {
    pb.has_seq = true;
    pb.seq = *payload.seq;
  }
  pb.n_metrics = n;
  pb.metrics = metric_ptrs.data();
  std::string bytes(hostlink__sparkplug__payload__get_packed_size(&pb), '\0');
  hostlink__sparkplug__payload__pack(&pb, reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

bool Decode(const void* data, size_t size, Payload* out, std::string* error) {
  std::unique_ptr<PbPayload, void (*)(PbPayload*)> pb(
      hostlink__sparkplug__payload__unpack(nullptr, size, static_cast<const uint8_t*>(data)),
      [](PbPayload* p) { hostlink__sparkplug__payload__free_unpacked(p, nullptr); });
  if (!pb) {
    *error = "not a Sparkplug B payload";
    return false;
  }
  *out = Payload{};
  out->timestamp = pb->has_timestamp ? pb->timestamp : 0;
  if (pb->has_seq) out->seq = pb->seq;
  for (size_t i = 0; i < pb->n_metrics; ++i) {
    const PbMetric& in = *pb->metrics[i];
    Metric m;
    if (in.name) m.name = in.name;
    if (in.has_alias) m.alias = in.alias;
    m.timestamp = in.has_timestamp ? in.timestamp : 0;
    m.datatype = in.has_datatype ? in.datatype : 0;
    m.is_null = in.has_is_null && in.is_null;
    switch (in.value_case) {
      case HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_INT_VALUE:
        // Signed types carry their two's complement.
        m.number = m.datatype == kInt8    ? double(int8_t(in.int_value))
                   : m.datatype == kInt16 ? double(int16_t(in.int_value))
                   : m.datatype == kInt32 ? double(int32_t(in.int_value))
                                          : double(in.int_value);
        break;
      case HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_LONG_VALUE:
        m.number = m.datatype == kInt64 ? double(int64_t(in.long_value)) : double(in.long_value);
        break;
      case HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_FLOAT_VALUE: m.number = in.float_value; break;
      case HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_DOUBLE_VALUE: m.number = in.double_value; break;
      case HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE: m.number = in.boolean_value ? 1 : 0; break;
      case HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_STRING_VALUE:
        m.text = in.string_value ? in.string_value : "";
        break;
      case HOSTLINK__SPARKPLUG__PAYLOAD__METRIC__VALUE_BYTES_VALUE:
        m.text.assign(reinterpret_cast<const char*>(in.bytes_value.data), in.bytes_value.len);
        break;
      default:
        if (!m.is_null) m.is_null = true;  // no value at all
        break;
    }
    out->metrics.push_back(std::move(m));
  }
  return true;
}

CommandValue CommandValueFor(const Metric& metric, bool text_tag) {
  CommandValue v;
  if (metric.is_null) {
    v.refusal = "a null value cannot be written";
  } else if (text_tag) {
    if (metric.datatype == kString || metric.datatype == kText) v.text = metric.text;
    else v.refusal = "the tag takes a string";
  } else if (metric.datatype == kString || metric.datatype == kText || metric.datatype == 0 ||
             metric.datatype > kDateTime) {
    v.refusal = "the tag takes a number or a boolean";
  } else {
    v.numbers.push_back(metric.number);
  }
  return v;
}

std::optional<HostState> ParseState(std::string_view json) {
  const auto doc = nlohmann::json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto online = doc.find("online");
  const auto timestamp = doc.find("timestamp");
  if (online == doc.end() || !online->is_boolean() || timestamp == doc.end() || !timestamp->is_number_unsigned())
    return std::nullopt;
  return HostState{online->get<bool>(), timestamp->get<uint64_t>()};
}

bool Supersedes(const std::optional<HostState>& known, const HostState& incoming) {
  return !known || incoming.timestamp >= known->timestamp;
}

}  // namespace gw::spb
