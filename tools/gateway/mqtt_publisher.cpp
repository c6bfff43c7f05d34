// The MQTT publisher: its session with the broker (connect, back off,
// serve, disconnect), the slots of tags and states it publishes from, the
// set requests it hands to the lines, and its reload in place.
#include "mqtt_publisher.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>

#include "log.h"
#include "metrics.h"
#include "mqtt_client.h"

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
// Earlier connections' subscription identifiers remembered.
constexpr size_t kEndedConnections = 64;
// After the session was taken over: the first back-off at least this, then
// doubling up to the second.
constexpr int kTakeoverBackoffMs = 60000;
constexpr int kTakeoverBackoffMaxMs = 15 * 60000;
// Not every broker says that it gave the session away (mosquitto 2.0 just
// closes the connection): a connection closed this soon after it was
// accepted, this many times in a row, is taken for the same.
constexpr auto kShortConnection = std::chrono::seconds(5);
constexpr int kShortConnections = 3;
// Subscription identifiers go up to 2^28 - 1.
constexpr int kMaxSubscriptionId = 268435455;

// A tag is known by its line, unit and name: a slot follows that, whatever
// id the cache gives it.
bool SameTag(const TagInfo& a, const TagInfo& b) { return a.line == b.line && a.unit == b.unit && a.name == b.name; }

}  // namespace

MqttPublisher::MqttPublisher(const std::shared_ptr<const GatewayConfig>& config, TagCache* cache,
                             std::vector<std::shared_ptr<LineScheduler>> lines)
    : config_(config->mqtt), gateway_name_(config->name), cache_(cache) {
  base_ = config_.prefix + "/" + gateway_name_;
  client_id_ = config_.client_id.empty() ? "hostlink-gateway-" + gateway_name_ : config_.client_id;
  // Drawn, so that an earlier run's identifiers (on sets the broker held
  // for it) are not taken for ours.
  std::random_device random;
  subscription_id_ = int(random() % uint32_t(kMaxSubscriptionId / 2)) + 1;
  takeover_backoff_ms_ = std::max(config_.reconnect_max_ms, kTakeoverBackoffMs);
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

void MqttPublisher::Report(GatewaySnapshot* snapshot) const {
  snapshot->mqtt = MqttSnapshot{counters_.Copy(), client_id_};
}

MqttPublisher::~MqttPublisher() { MqttPublisher::Stop(); }

bool MqttPublisher::Start(std::string* error) {
  InitMosquitto();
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
  int short_connections = 0;
  while (!stop_) {
    int wait_ms = backoff_ms;
    if (Connect(lock)) {
      backoff_ms = wait_ms = config_.reconnect_min_ms;
      reported = false;
      const auto lasted = Serve(lock);
      short_connections = lasted < kShortConnection ? short_connections + 1 : 0;
      if (!stop_ && (taken_over_ || short_connections >= kShortConnections)) {
        // Both clients retrying at once would take the session from each
        // other forever: wait long, and longer each time.
        counters_.taken_over = true;
        Log(LogLevel::Warning,
            "mqtt: another client uses client id %s: %s; taking it back in %d s "
            "(give each gateway its own name or client_id)",
            client_id_.c_str(),
            taken_over_ ? "the broker gave it our session"
                        : "the broker closed our connections at once, again and again (a broker that does not say "
                          "it gave our session away)",
            takeover_backoff_ms_ / 1000);
        wait_ms = takeover_backoff_ms_;
        takeover_backoff_ms_ = std::min(kTakeoverBackoffMaxMs, takeover_backoff_ms_ * 2);
      }
    } else if (!reported) {
      Log(LogLevel::Warning, "mqtt: cannot connect to %s:%d (%s); retrying with back-off up to %d ms",
          config_.host.c_str(), config_.port, failure_.c_str(), config_.reconnect_max_ms);
      reported = true;
    } else {
      Log(LogLevel::Debug, "mqtt: still cannot connect (%s)", failure_.c_str());
    }
    if (stop_) break;
    const auto until = Clock::now() + milliseconds(wait_ms);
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
  const bool persistent = config_.session_expiry_s > 0;
  mosquitto* m = mosquitto_new(client_id_.c_str(), !persistent, this);
  auto fail = [&](const std::string& why) {
    if (m) mosquitto_destroy(m);
    lock.lock();
    failure_ = why;
    return false;
  };
  if (!m) return fail("cannot create a client");
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (const std::string refused = SetBrokerAccess(
          m, {config_.username, config_.password, config_.tls_ca_file, config_.tls_cert_file, config_.tls_key_file});
      !refused.empty())
    return fail(refused);
  // The will stands from now: its time is when this connection began.
  const std::string offline =
      StatePayload("offline", "the gateway's connection ended unexpectedly", std::chrono::system_clock::now());
  int rc = mosquitto_will_set_v5(m, base_.c_str(), int(offline.size()), offline.data(), config_.qos, true, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("last will: ") + mosquitto_strerror(rc));
  if (persistent) {
    // libmosquitto has no asynchronous connect that takes properties, but a
    // client keeps the properties of its last connect: they are given to a
    // connect that stops at its port check (before any network), and the
    // asynchronous connect below sends them.
    mosquitto_property* properties = nullptr;
    mosquitto_property_add_int32(&properties, MQTT_PROP_SESSION_EXPIRY_INTERVAL, uint32_t(config_.session_expiry_s));
    rc = mosquitto_connect_bind_v5(m, config_.host.c_str(), -1, config_.keepalive_s, nullptr, properties);
    mosquitto_property_free_all(&properties);
    if (rc != MOSQ_ERR_INVAL) return fail(std::string("session expiry: ") + mosquitto_strerror(rc));
  }
  // Reconnecting is ours (a fresh session each time): the library's own
  // retry sleeps until we have torn the session down.
  mosquitto_reconnect_delay_set(m, 3600, 3600, false);
  mosquitto_connect_v5_callback_set(m, &ConnectCallback);
  mosquitto_disconnect_v5_callback_set(m, &DisconnectCallback);
  mosquitto_publish_v5_callback_set(m, &PublishCallback);
  mosquitto_message_v5_callback_set(m, &MessageCallback);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    connected_ = session_failed_ = session_present_ = taken_over_ = false;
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

Clock::duration MqttPublisher::Serve(std::unique_lock<std::mutex>& lock) {
  ++counters_.connects;
  counters_.connected = true;
  const auto since = Clock::now();
  Log(LogLevel::Notice, "mqtt: connected to %s:%d as %s (%s)", config_.host.c_str(), config_.port, client_id_.c_str(),
      session_present_ ? "session resumed" : "new session");
  // Packet ids start again in a new session: a repeat is only a repeat
  // within one.
  if (!session_present_) seen_sets_.clear();
  // A new subscription identifier: what the broker held for an earlier one
  // was sent while we were away.
  const int subscription = subscription_id_ = subscription_id_ % kMaxSubscriptionId + 1;
  // A new connection starts from the whole picture: every state and every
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
  // A retained set is never acted on: stored ones are not sent to us, and
  // live ones keep their retain flag (retain-as-published) to be refused.
  const std::string sets = base_ + "/+/+/+/set";
  mosquitto_property* properties = nullptr;
  // A broker without them would close the connection on one; then every
  // set is taken as live.
  if (subscription_ids_)
    mosquitto_property_add_varint(&properties, MQTT_PROP_SUBSCRIPTION_IDENTIFIER, uint32_t(subscription));
  const int rc = mosquitto_subscribe_v5(m, nullptr, sets.c_str(), 1,
                                        MQTT_SUB_OPT_SEND_RETAIN_NEVER | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, properties);
  mosquitto_property_free_all(&properties);
  if (rc != MOSQ_ERR_SUCCESS)
    Log(LogLevel::Warning, "mqtt: cannot subscribe to %s: %s", sets.c_str(), mosquitto_strerror(rc));
  PollStates();
  lock.lock();
  while (!stop_ && connected_) {
    PublishDue(lock);
    const int unlogged = refusals_.Summary(Clock::now());
    if (unlogged > 0)
      Log(LogLevel::Info, "mqtt: %d more sets refused in the last seconds (not logged one by one)", unlogged);
    // Kept long enough: the other client is gone.
    if (counters_.taken_over && Clock::now() - since > milliseconds(takeover_backoff_ms_)) {
      counters_.taken_over = false;
      takeover_backoff_ms_ = std::max(config_.reconnect_max_ms, kTakeoverBackoffMs);
    }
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
  // Sent to the broker, never acknowledged: again on the next connection.
  for (auto it = results_in_flight_.rbegin(); it != results_in_flight_.rend(); ++it)
    results_.push_front(std::move(it->second));
  results_in_flight_.clear();
  ended_.emplace_back(subscription, Clock::now());
  if (ended_.size() > kEndedConnections) ended_.erase(ended_.begin());
  return Clock::now() - since;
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
  const auto republish = milliseconds(config_.republish_ms);
  for (TagSlot& slot : tags_) {
    // Again for those who sample rather than listen: the value as it is.
    if (!slot.dirty && config_.republish_ms > 0 && slot.ever_published && !slot.shadowed && !slot.info.retired &&
        now - slot.last_publish >= republish)
      slot.dirty = slot.force = true;
    if (!slot.dirty) continue;
    if (!room()) break;  // the rest stay dirty: their latest goes later
    if (!Publishable(slot.latest)) {
      // Nothing to say before the first read: a null would wipe the last
      // good value the broker holds.
      slot.dirty = slot.force = false;
      continue;
    }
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
  // Results first, while we hold the lock: each is kept by its packet id
  // until acknowledged (the acknowledgement's callback waits for the lock,
  // so it cannot come before the id is recorded).
  std::deque<Result> unsent;
  for (Result& r : results) {
    mosquitto_property* properties = nullptr;
    if (r.has_correlation)
      mosquitto_property_add_binary(&properties, MQTT_PROP_CORRELATION_DATA, r.correlation.data(),
                                    uint16_t(r.correlation.size()));
    int mid = 0;
    const int rc = mosq_ ? mosquitto_publish_v5(mosq_, &mid, r.topic.c_str(), int(r.payload.size()), r.payload.data(),
                                                config_.qos, false, properties)
                         : MOSQ_ERR_NO_CONN;
    mosquitto_property_free_all(&properties);
    if (rc == MOSQ_ERR_SUCCESS) {
      ++outstanding_;
      results_in_flight_[mid] = std::move(r);
    } else {
      unsent.push_back(std::move(r));  // the connection is going: the next one sends it
    }
  }
  results_.insert(results_.begin(), std::make_move_iterator(unsent.begin()), std::make_move_iterator(unsent.end()));
  lock.unlock();
  for (const Out& o : out)
    if (Publish(o.topic, o.payload, o.retain) && o.tag) ++counters_.values_published;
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

// --- libmosquitto's callbacks (on its network thread).

void MqttPublisher::ConnectCallback(mosquitto*, void* self, int rc, int flags, const mqtt5__property* properties) {
  auto* p = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (rc == 0) {
      p->connected_ = true;
      p->session_present_ = (flags & 1) != 0;
      uint8_t available = 1;
      mosquitto_property_read_byte(properties, MQTT_PROP_SUBSCRIPTION_ID_AVAILABLE, &available, false);
      p->subscription_ids_ = available != 0;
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
    if (rc == MQTT_RC_SESSION_TAKEN_OVER) {
      p->taken_over_ = true;
      p->failure_ = "another client connected with client id " + p->client_id_ + " (session taken over)";
    }
    if (p->failure_.empty())
      p->failure_ = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO ? "the connection broke" : mosquitto_strerror(rc);
  }
  p->wake_.notify_all();
}

void MqttPublisher::PublishCallback(mosquitto*, void* self, int mid, int, const mqtt5__property*) {
  auto* p = static_cast<MqttPublisher*>(self);
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    if (p->outstanding_ > 0) --p->outstanding_;
    p->results_in_flight_.erase(mid);
  }
  p->wake_.notify_all();
}

void MqttPublisher::MessageCallback(mosquitto*, void* self, const mosquitto_message* message,
                                    const mqtt5__property* properties) {
  static_cast<MqttPublisher*>(self)->OnMessage(message, properties);
}

}  // namespace gw
