// The MQTT publisher: its session with the broker (connect, back off,
// serve, disconnect), the slots of tags and states it publishes from, the
// set requests it hands to the lines, and its reload in place.
#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "log.h"
#include "metrics.h"
#include "mqtt_payload.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Messages handed to libmosquitto and not yet sent (QoS 0) or acknowledged
// (QoS 1, 2): beyond this the slots wait, so a slow broker grows no queue.
constexpr int kMaxOutstanding = 256;
// A connection that is neither up nor refused by then is given up.
constexpr auto kConnectTimeout = std::chrono::seconds(15);
// Unit and line states are looked at this often.
constexpr auto kPollPeriod = milliseconds(100);
// A set message longer than this is refused unread.
constexpr int kMaxSetPayload = 16384;

// libmosquitto is initialised once per process and never cleaned up: other
// sessions may still be alive while one ends.
void InitLibrary() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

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

// A tag is known by its line, unit and name: a slot follows that, whatever
// id the cache gives it.
bool SameTag(const TagInfo& a, const TagInfo& b) { return a.line == b.line && a.unit == b.unit && a.name == b.name; }

}  // namespace

MqttPublisher::MqttPublisher(const std::shared_ptr<const GatewayConfig>& config, TagCache* cache,
                             std::vector<std::shared_ptr<LineScheduler>> lines)
    : config_(config->mqtt), gateway_name_(config->name), cache_(cache) {
  base_ = config_.prefix + "/" + gateway_name_;
  client_id_ = config_.client_id.empty() ? "hostlink-gateway-" + gateway_name_ : config_.client_id;
  const std::vector<TagInfo> infos = cache_->tags();
  std::lock_guard<std::mutex> lock(mutex_);
  lines_ = std::move(lines);
  TakeStates(*config);
  TakeTags(infos);
}

void MqttPublisher::TakeStates(const GatewayConfig& config) {
  const auto now = std::chrono::system_clock::now();
  auto slot = [&](const std::string& topic) {
    const auto same = [&](const StateSlot& old) { return old.topic == topic; };
    if (const auto old = std::ranges::find_if(line_states_, same); old != line_states_.end()) return *old;
    for (const auto& units : unit_states_)
      if (const auto old = std::ranges::find_if(units, same); old != units.end()) return *old;
    return StateSlot{topic, "online", "", now, true};
  };
  std::vector<StateSlot> lines;
  std::vector<std::vector<StateSlot>> units_of_lines;
  for (const LineConfig& line : config.lines) {
    lines.push_back(slot(base_ + "/" + line.name));
    std::vector<StateSlot> units;
    std::ranges::transform(line.units, std::back_inserter(units),
                           [&](const UnitConfig& unit) { return slot(base_ + "/" + line.name + "/" + unit.name); });
    units_of_lines.push_back(std::move(units));
  }
  line_states_ = std::move(lines);
  unit_states_ = std::move(units_of_lines);
}

std::vector<size_t> MqttPublisher::TakeTags(const std::vector<TagInfo>& infos) {
  size_t size = 0;
  for (const TagInfo& info : infos) size = std::max(size, info.id + 1);
  std::vector<TagSlot> slots(size);
  for (TagSlot& slot : slots) slot.shadowed = true;  // ids the cache does not hold
  std::vector<size_t> fresh;
  for (const TagInfo& info : infos) {
    TagSlot slot;
    const bool known = info.id < tags_.size() && !tags_[info.id].topic.empty() && SameTag(tags_[info.id].info, info);
    if (known) slot = std::move(tags_[info.id]);
    else slot.topic = base_ + "/" + info.line + "/" + info.unit + "/" + info.name;
    const bool newly_retired = info.retired && !(known && slot.info.retired);
    slot.info = info;
    if (!known) slot.shadowed = false;
    if (newly_retired) {
      // A retired tag keeps its id; its last word ("stale, removed by a
      // reload") goes out unless a live tag took its topic.
      slot.shadowed = std::any_of(infos.begin(), infos.end(), [&](const TagInfo& other) {
        return !other.retired && other.line == info.line && other.unit == info.unit && other.name == info.name;
      });
      if (slot.shadowed) slot.dirty = slot.force = false;
    }
    if (!known || newly_retired) fresh.push_back(info.id);
    slots[info.id] = std::move(slot);
  }
  tags_ = std::move(slots);
  return fresh;
}

bool MqttPublisher::Apply(const ServiceContext& next) {
  if (!(next.config->mqtt == config_) || next.config->name != gateway_name_) return false;
  const std::vector<TagInfo> infos = cache_->tags();  // the cache's lock is never taken under ours
  std::vector<size_t> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ = next.lines;
    TakeStates(*next.config);
    fresh = TakeTags(infos);
  }
  // Values of new tags (and the last word of retired ones), as at a start.
  for (size_t id : fresh)
    if (const auto info = cache_->tag(id))
      if (const auto value = cache_->value(id)) OnValue(*info, *value);
  wake_.notify_all();
  Log(LogLevel::Info, "mqtt: reload taken in the same session (%zu lines)", next.lines.size());
  return true;
}

void MqttPublisher::Report(GatewaySnapshot* snapshot) const { snapshot->mqtt = MqttSnapshot{counters_.Copy()}; }

MqttPublisher::~MqttPublisher() { MqttPublisher::Stop(); }

bool MqttPublisher::Start(std::string* error) {
  InitLibrary();
  (void)error;  // the broker may be away at start: that is retried, not an error
  {
    std::lock_guard<std::mutex> lock(answers_->mutex);
    answers_->publisher = this;
  }
  listener_ = cache_->Subscribe([this](const TagInfo& info, const TagValue& value) { OnValue(info, value); });
  // Values read before the subscription.
  std::vector<TagInfo> infos;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const TagSlot& slot : tags_)
      if (!slot.topic.empty()) infos.push_back(slot.info);
  }
  for (const TagInfo& info : infos)
    if (const auto value = cache_->value(info.id)) OnValue(info, *value);
  thread_ = std::thread([this] { Run(); });
  Log(LogLevel::Info, "mqtt: publishing %zu tags to %s:%d under %s", tags_.size(), config_.host.c_str(), config_.port,
      base_.c_str());
  return true;
}

void MqttPublisher::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (listener_) cache_->Unsubscribe(listener_);
  listener_ = 0;
  std::lock_guard<std::mutex> lock(answers_->mutex);  // no answer reaches it after this
  answers_->publisher = nullptr;
}

// --- Values and states in.

void MqttPublisher::OnValue(const TagInfo& info, const TagValue& value) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (info.id >= tags_.size()) return;  // a new tag: Apply takes it up
    TagSlot& slot = tags_[info.id];
    if (slot.shadowed || !SameTag(slot.info, info)) return;
    // A tag retired by a reload: Apply decides whether its last word goes
    // out (not when a live tag took its topic).
    if (info.retired && !slot.info.retired) return;
    // Only ever newer: the copy taken at start may race a scan's update.
    if (value.changes < slot.latest.changes) return;
    slot.latest = value;
    slot.dirty = true;
  }
  wake_.notify_all();
}

void MqttPublisher::PollStates() {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::shared_ptr<LineScheduler>> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines = lines_;
  }
  std::vector<bool> lost;
  std::vector<std::vector<bool>> demoted;
  for (const auto& line : lines) {
    lost.push_back(line->counters().device_lost.load());
    std::vector<bool> units;
    std::ranges::transform(line->config().units, std::back_inserter(units),
                           [&](const UnitConfig& unit) { return line->UnitDemoted(unit.id); });
    demoted.push_back(std::move(units));
  }
  bool changed = false;
  std::lock_guard<std::mutex> lock(mutex_);
  // Another thread's reload may replace lines_ between the two locks.
  // cppcheck-suppress knownConditionTrueFalse
  if (lines != lines_) return;  // a reload came between: the next look
  auto set = [&](StateSlot& slot, const char* state, const char* reason) {
    if (slot.state == state) return;
    slot.state = state;
    slot.reason = reason;
    slot.since = now;
    slot.dirty = changed = true;
  };
  for (size_t i = 0; i < lines.size() && i < line_states_.size(); ++i) {
    if (lost[i]) set(line_states_[i], "device lost", "the serial device is gone");
    else set(line_states_[i], "online", "");
    for (size_t u = 0; u < demoted[i].size() && u < unit_states_[i].size(); ++u) {
      if (demoted[i][u]) set(unit_states_[i][u], "demoted", "the unit does not answer");
      else set(unit_states_[i][u], "online", "");
    }
  }
}

// --- The session.

void MqttPublisher::Run() {
  int backoff_ms = config_.reconnect_min_ms;
  std::unique_lock<std::mutex> lock(mutex_);
  bool reported = false;  // a failure streak is logged once
  while (!stop_) {
    if (Connect(lock)) {
      backoff_ms = config_.reconnect_min_ms;
      reported = false;
      Serve(lock);
    } else if (!reported) {
      Log(LogLevel::Warning, "mqtt: cannot connect to %s:%d (%s); retrying with back-off up to %d ms",
          config_.host.c_str(), config_.port, failure_.c_str(), config_.reconnect_max_ms);
      reported = true;
    } else {
      Log(LogLevel::Debug, "mqtt: still cannot connect (%s)", failure_.c_str());
    }
    if (stop_) break;
    const auto until = Clock::now() + milliseconds(backoff_ms);
    backoff_ms = std::min(config_.reconnect_max_ms, backoff_ms * 2);
    while (!stop_ && Clock::now() < until) {
      wake_.wait_until(lock, std::min(until, Clock::now() + kPollPeriod));
      lock.unlock();
      PollStates();
      lock.lock();
    }
  }
}

bool MqttPublisher::Connect(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  mosquitto* m = mosquitto_new(client_id_.c_str(), true, this);
  auto fail = [&](const std::string& why) {
    if (m) mosquitto_destroy(m);
    lock.lock();
    failure_ = why;
    return false;
  };
  if (!m) return fail("cannot create a client");
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  int rc = MOSQ_ERR_SUCCESS;
  if (!config_.username.empty())
    rc = mosquitto_username_pw_set(m, config_.username.c_str(),
                                   config_.password.empty() ? nullptr : config_.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && !config_.tls_ca_file.empty())
    rc = mosquitto_tls_set(m, config_.tls_ca_file.c_str(), nullptr,
                           config_.tls_cert_file.empty() ? nullptr : config_.tls_cert_file.c_str(),
                           config_.tls_key_file.empty() ? nullptr : config_.tls_key_file.c_str(), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("TLS or credentials: ") + mosquitto_strerror(rc));
  const std::string offline = StatePayload("offline", "the gateway's connection ended unexpectedly", {});
  rc = mosquitto_will_set_v5(m, base_.c_str(), int(offline.size()), offline.data(), config_.qos, true, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("last will: ") + mosquitto_strerror(rc));
  // Reconnecting is ours (a fresh session each time): the library's own
  // retry sleeps until we have torn the session down.
  mosquitto_reconnect_delay_set(m, 3600, 3600, false);
  mosquitto_connect_v5_callback_set(m, &ConnectCallback);
  mosquitto_disconnect_v5_callback_set(m, &DisconnectCallback);
  mosquitto_publish_v5_callback_set(m, &PublishCallback);
  mosquitto_message_v5_callback_set(m, &MessageCallback);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    connected_ = session_failed_ = false;
    outstanding_ = 0;
    failure_.clear();
    mosq_ = m;
  }
  rc = mosquitto_connect_async(m, config_.host.c_str(), config_.port, config_.keepalive_s);
  if (rc != MOSQ_ERR_SUCCESS) {
    const std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      mosq_ = nullptr;
    }
    return fail(why);
  }
  if (mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      mosq_ = nullptr;
    }
    return fail("cannot start the network thread");
  }
  lock.lock();
  const auto deadline = Clock::now() + kConnectTimeout;
  wake_.wait_until(lock, deadline, [&] { return connected_ || session_failed_ || stop_; });
  if (connected_ && !stop_) return true;
  if (failure_.empty()) failure_ = stop_ ? "stopping" : "no answer from the broker";
  lock.unlock();
  // Never connected: the network thread may wait on a connection that the
  // network swallowed, for minutes; it holds nothing then, so it is ended.
  Disconnect(false, true);
  lock.lock();
  return false;
}

void MqttPublisher::Serve(std::unique_lock<std::mutex>& lock) {
  ++counters_.connects;
  counters_.connected = true;
  Log(LogLevel::Notice, "mqtt: connected to %s:%d as %s", config_.host.c_str(), config_.port, client_id_.c_str());
  // A new session starts from the whole picture: every state and every
  // tag's latest value, whatever was sent before.
  for (TagSlot& slot : tags_)
    if (!slot.shadowed) slot.dirty = slot.force = true;
  for (StateSlot& slot : line_states_) slot.dirty = true;
  for (auto& units : unit_states_)
    for (StateSlot& slot : units) slot.dirty = true;
  mosquitto* m = mosq_;
  lock.unlock();
  const std::string online = StatePayload("online", "", std::chrono::system_clock::now());
  Publish(base_, online, true);
  // A retained set is never acted on: only requests sent while we listen.
  const std::string sets = base_ + "/+/+/+/set";
  mosquitto_subscribe_v5(m, nullptr, sets.c_str(), 1, MQTT_SUB_OPT_SEND_RETAIN_NEVER, nullptr);
  PollStates();
  lock.lock();
  while (!stop_ && connected_) {
    PublishDue(lock);
    wake_.wait_for(lock, kPollPeriod);
    if (stop_ || !connected_) break;
    lock.unlock();
    PollStates();
    lock.lock();
  }
  counters_.connected = false;
  const bool stopping = stop_;
  const bool up = connected_;
  lock.unlock();
  if (!stopping) {
    ++counters_.connection_losses;
    Log(LogLevel::Warning, "mqtt: connection to %s:%d lost (%s); values are kept, the latest of each is sent on return",
        config_.host.c_str(), config_.port, failure_.c_str());
  }
  Disconnect(stopping && up, false);
  lock.lock();
}

void MqttPublisher::Disconnect(bool publish_offline, bool force) {
  mosquitto* m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    m = mosq_;
  }
  if (!m) return;
  if (publish_offline) {
    Publish(base_, StatePayload("offline", "stopped", std::chrono::system_clock::now()), true);
    // Bounded wait for it (and what went before) to leave.
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, std::chrono::seconds(2), [&] { return outstanding_ == 0 || !connected_; });
  }
  mosquitto_disconnect_v5(m, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  mosquitto_loop_stop(m, force);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mosq_ = nullptr;
    connected_ = false;
  }
  mosquitto_destroy(m);
}

void MqttPublisher::PublishDue(std::unique_lock<std::mutex>& lock) {
  struct Out {
    std::string topic, payload;
    bool retain = true;
    bool tag = false;
  };
  std::vector<Out> out;
  std::deque<Result> results;
  const auto now = Clock::now();
  const auto room = [&] { return outstanding_ + int(out.size() + results.size()) < kMaxOutstanding; };
  auto state = [&](StateSlot& slot) {
    if (!slot.dirty || !room()) return;
    out.push_back({slot.topic, StatePayload(slot.state, slot.reason, slot.since)});
    slot.dirty = false;
  };
  for (StateSlot& slot : line_states_) state(slot);
  for (auto& units : unit_states_)
    for (StateSlot& slot : units) state(slot);
  while (!results_.empty() && room()) {
    results.push_back(std::move(results_.front()));
    results_.pop_front();
  }
  const auto interval = milliseconds(config_.publish_interval_ms);
  for (TagSlot& slot : tags_) {
    if (!slot.dirty) continue;
    if (!room()) break;  // the rest stay dirty: their latest goes later
    if (!slot.force) {
      if (slot.ever_published && now - slot.last_publish < interval) continue;
      if (slot.ever_published && !WorthPublishing(slot.published, slot.latest, config_.deadband)) {
        slot.dirty = false;
        ++counters_.values_skipped;
        continue;
      }
    }
    out.push_back({slot.topic, TagPayload(slot.info, slot.latest), true, true});
    slot.published = slot.latest;
    slot.ever_published = true;
    slot.last_publish = now;
    slot.dirty = slot.force = false;
  }
  if (out.empty() && results.empty()) return;
  lock.unlock();
  for (const Out& o : out)
    if (Publish(o.topic, o.payload, o.retain) && o.tag) ++counters_.values_published;
  for (Result& r : results) {
    mosquitto_property* properties = nullptr;
    if (r.has_correlation)
      mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, r.correlation.data(),
                                    uint16_t(r.correlation.size()));
    Publish(r.topic, r.payload, false, properties);
    if (!r.response_topic.empty() && r.response_topic != r.topic)
      Publish(r.response_topic, r.payload, false, properties);
    mosquitto_property_free_all(&properties);
  }
  lock.lock();
}

bool MqttPublisher::Publish(const std::string& topic, const std::string& payload, bool retain,
                            mqtt5__property* properties) {
  mosquitto* m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    m = mosq_;
    if (!m) return false;
    ++outstanding_;
  }
  const int rc = mosquitto_publish_v5(m, nullptr, topic.c_str(), int(payload.size()), payload.data(), config_.qos,
                                      retain, properties);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard<std::mutex> lock(mutex_);
    --outstanding_;
    Log(LogLevel::Debug, "mqtt: publish to %s: %s", topic.c_str(), mosquitto_strerror(rc));
    return false;
  }
  return true;
}

// --- Writes from topics.

void MqttPublisher::Answer(Result result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    results_.push_back(std::move(result));
  }
  wake_.notify_all();
}

void MqttPublisher::OnMessage(const mosquitto_message* message, const mqtt5__property* properties) {
  if (message->retain) return;  // never a stored request (the subscription asks for none)
  // An empty message is how a retained one is deleted: never a request.
  if (message->payloadlen <= 0) return;
  const std::string topic = message->topic ? message->topic : "";
  const std::string head = base_ + "/";
  if (topic.compare(0, head.size(), head) != 0) return;
  const std::vector<std::string> parts = Split(topic.substr(head.size()), '/');
  if (parts.size() != 4 || parts[3] != "set") return;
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
  char* response_topic = nullptr;
  if (mosquitto_property_read_string(properties, MQTT_PROP_RESPONSE_TOPIC, &response_topic, false)) {
    result.response_topic = response_topic;
    std::free(response_topic);
  }
  auto refuse = [&](const std::string& status, const std::string& why, const std::string& id_json = "") {
    ++counters_.writes_refused;
    Log(LogLevel::Info, "mqtt: set %s refused: %s", topic.c_str(), why.c_str());
    result.payload = ResultPayload(false, status, why, id_json, std::chrono::system_clock::now());
    Answer(std::move(result));
  };

  const auto id = cache_->FindTag(parts[0], parts[1], parts[2]);
  const auto info = id ? cache_->tag(*id) : std::nullopt;
  if (!info) return refuse("no such tag", "no tag " + parts[2] + " in unit " + parts[1] + " of line " + parts[0]);
  if (!info->writable) return refuse("not allowed", "the tag is not writable (writable = true in the configuration)");
  if (message->payloadlen > kMaxSetPayload) return refuse("malformed", "the message is too long");
  SetRequest request;
  std::string error;
  const std::string payload(static_cast<const char*>(message->payload), size_t(std::max(0, message->payloadlen)));
  if (!ParseSetPayload(payload, info->text, &request, &error)) return refuse("malformed", error, request.id_json);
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
  if (busy) return refuse("busy", "too many writes are waiting for their lines", request.id_json);
  const std::string id_json = request.id_json;
  Log(LogLevel::Debug, "mqtt: set %s", topic.c_str());
  line->WriteTag(*id, std::move(request.numbers), std::move(request.text),
                 [gate = answers_, result, id_json](const Outcome& outcome) mutable {
                   std::lock_guard<std::mutex> gate_lock(gate->mutex);
                   MqttPublisher* self = gate->publisher;
                   if (!self) return;  // stopped: nobody to tell
                   const bool ok = outcome.status == Status::Ok;
                   if (!ok) ++self->counters_.writes_refused;
                   result.payload = ResultPayload(ok, StatusName(outcome.status), ok ? "" : outcome.message, id_json,
                                                  std::chrono::system_clock::now());
                   {
                     std::lock_guard<std::mutex> lock(self->mutex_);
                     --self->pending_writes_;
                   }
                   self->Answer(std::move(result));
                 });
}

// --- libmosquitto's callbacks (on its network thread).

void MqttPublisher::ConnectCallback(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
  auto* p = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (rc == 0) {
      p->connected_ = true;
    } else {
      p->session_failed_ = true;
      p->failure_ = std::string("refused by the broker: ") + mosquitto_reason_string(rc);
    }
  }
  p->wake_.notify_all();
}

void MqttPublisher::DisconnectCallback(mosquitto*, void* self, int rc, const mqtt5__property*) {
  auto* p = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->connected_ = false;
    p->session_failed_ = true;
    if (p->failure_.empty())
      p->failure_ = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO ? "the connection broke" : mosquitto_strerror(rc);
  }
  p->wake_.notify_all();
}

void MqttPublisher::PublishCallback(mosquitto*, void* self, int, int, const mqtt5__property*) {
  auto* p = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (p->outstanding_ > 0) --p->outstanding_;
  }
  p->wake_.notify_all();
}

void MqttPublisher::MessageCallback(mosquitto*, void* self, const mosquitto_message* message,
                                    const mqtt5__property* properties) {
  static_cast<MqttPublisher*>(self)->OnMessage(message, properties);
}

}  // namespace gw
