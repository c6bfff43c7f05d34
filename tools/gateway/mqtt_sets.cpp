// The MQTT publisher's writes from `<tag>/set` topics: the message checked
// and aged (mqtt_payload.h decides), a broker's redelivery dropped, the
// write handed to the tag's line, and the one result published back.
#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <functional>

#include "log.h"
#include "mqtt_publisher.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A set message longer than this is refused unread.
constexpr int kMaxSetPayload = 16384;
// Sets remembered against the broker's repeats.
constexpr size_t kSeenSets = 256;

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = text.find(separator, from);
    parts.push_back(text.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) return parts;
    from = at + 1;
  }
}

}  // namespace

void MqttPublisher::Answer(Result result, const std::string& response_topic) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!response_topic.empty() && response_topic != result.topic) {
      Result copy = result;
      copy.topic = response_topic;
      results_.push_back(std::move(copy));
    }
    results_.push_back(std::move(result));
  }
  wake_.notify_all();
}

void MqttPublisher::LogRefusal(const std::string& topic, const std::string& why) {
  bool own_line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    own_line = refusals_.Take(Clock::now());
  }
  if (own_line) Log(LogLevel::Info, "mqtt: set %s refused: %s", topic.c_str(), why.c_str());
}

std::optional<milliseconds> MqttPublisher::Waited(const mqtt5__property* properties) {
  uint32_t id = 0;
  if (!mosquitto_property_read_varint(properties, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, &id, false))
    return milliseconds(0);  // a broker without identifiers: taken as live
  std::lock_guard<std::mutex> lock(mutex_);
  // Ended connections first: held sets may arrive before this connection
  // has taken its own identifier.
  for (const auto& [ended_id, when] : ended_)
    if (int(id) == ended_id) return std::chrono::duration_cast<milliseconds>(Clock::now() - when);
  if (int(id) == subscription_id_) return milliseconds(0);
  return std::nullopt;  // held for an earlier run of the gateway
}

void MqttPublisher::OnMessage(const mosquitto_message* message, const mqtt5__property* properties) {
  // An empty message is how a retained one is deleted: never a request.
  if (message->payloadlen <= 0) return;
  const std::string topic = message->topic ? message->topic : "";
  const std::string head = base_ + "/";
  if (topic.compare(0, head.size(), head) != 0) return;
  const std::vector<std::string> parts = Split(topic.substr(head.size()), '/');
  if (parts.size() != 4 || parts[3] != "set") return;
  const std::string payload(static_cast<const char*>(message->payload), size_t(std::max(0, message->payloadlen)));
  if (message->qos > 0) {
    const size_t hash = std::hash<std::string>{}(topic + '\0' + payload);
    std::lock_guard<std::mutex> lock(mutex_);
    // Answered (or being answered) already: the broker sent it again.
    if (std::any_of(seen_sets_.begin(), seen_sets_.end(),
                    [&](const SeenSet& seen) { return seen.mid == message->mid && seen.hash == hash; }))
      return;
    seen_sets_.push_back({message->mid, hash});
    if (seen_sets_.size() > kSeenSets) seen_sets_.pop_front();
  }
  ++counters_.writes;

  Result result;
  result.topic = topic.substr(0, topic.size() - 3) + "result";
  void* correlation = nullptr;
  uint16_t correlation_size = 0;
  if (mosquitto_property_read_binary(properties, MQTT_PROP_CORRELATION_DATA, &correlation, &correlation_size, false)) {
    result.has_correlation = true;
    result.correlation.assign(static_cast<uint8_t*>(correlation),
                              static_cast<uint8_t*>(correlation) + correlation_size);
    std::free(correlation);
  }
  std::string response_topic;
  char* response = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response, false)) {
    response_topic = response;
    std::free(response);
  }
  const bool too_long = message->payloadlen > kMaxSetPayload;
  const std::string id_json = too_long ? "" : SetRequestId(payload);
  auto refuse = [&](const std::string& status, const std::string& why) {
    ++counters_.writes_refused;
    LogRefusal(topic, why);
    result.payload = ResultPayload(false, status, why, id_json, std::chrono::system_clock::now());
    Answer(std::move(result), response_topic);
  };

  if (message->retain)
    return refuse("retained", "a retained message is never a request: send sets without the retain flag");
  uint32_t expiry_s = 0;
  const bool has_expiry =
      mosquitto_property_read_int32(properties, MQTT_PROP_MESSAGE_EXPIRY_INTERVAL, &expiry_s, false);
  const SetAge age = AgeOfSet(has_expiry ? std::optional<uint32_t>(expiry_s) : std::nullopt, Waited(properties),
                              milliseconds(config_.set_max_age_ms));
  if (age.expired) return refuse("expired", age.why);
  const auto deadline = Clock::now() + age.left;
  const auto id = cache_->FindTag(parts[0], parts[1], parts[2]);
  const auto info = id ? cache_->tag(*id) : std::nullopt;
  if (!info) return refuse("no such tag", "no tag " + parts[2] + " in unit " + parts[1] + " of line " + parts[0]);
  if (!info->writable) return refuse("not allowed", "the tag is not writable (writable = true in the configuration)");
  if (too_long) return refuse("malformed", "the message is too long");
  SetRequest request;
  std::string error;
  if (!ParseSetPayload(payload, info->text, &request, &error)) return refuse("malformed", error);
  std::shared_ptr<LineScheduler> line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (info->line_index >= 0 && size_t(info->line_index) < lines_.size()) line = lines_[size_t(info->line_index)];
  }
  if (!line) return refuse("no such tag", "no line");
  bool busy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    busy = pending_writes_ >= config_.max_pending_writes;
    if (!busy) ++pending_writes_;
  }
  if (busy) return refuse("busy", "too many writes are waiting for their lines");
  Log(LogLevel::Debug, "mqtt: set %s", topic.c_str());
  line->WriteTag(
      *id, std::move(request.numbers), std::move(request.text),
      [gate = answers_, result, id_json, response_topic, topic](const Outcome& outcome) mutable {
        std::lock_guard<std::mutex> gate_lock(gate->mutex);
        MqttPublisher* self = gate->publisher;
        if (!self) return;  // stopped: nobody to tell
        const bool ok = outcome.status == Status::Ok;
        // Not started by its deadline: never written.
        const bool expired = outcome.status == Status::NoAnswer && outcome.message.rfind("expired", 0) == 0;
        if (!ok) {
          ++self->counters_.writes_refused;
          self->LogRefusal(topic, outcome.message);
        }
        result.payload = ResultPayload(ok, expired ? "expired" : StatusName(outcome.status), ok ? "" : outcome.message,
                                       id_json, std::chrono::system_clock::now());
        {
          std::lock_guard<std::mutex> lock(self->mutex_);
          --self->pending_writes_;
        }
        self->Answer(std::move(result), response_topic);
      },
      deadline);
}

}  // namespace gw
