// The Sparkplug edge node: its session (will, births, deaths), the devices
// it follows, the data it sends and the commands it carries out.
#include "sparkplug_node.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "log.h"
#include "metrics.h"
#include "mqtt_client.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;
using spb::MessageType;
using std::chrono::milliseconds;

constexpr auto kConnectTimeout = std::chrono::seconds(15);
constexpr auto kPollPeriod = milliseconds(100);
// The death at a stop waits this long at most for the broker's acknowledgement.
constexpr auto kDeathWait = std::chrono::seconds(2);

// bdSeq belongs to the process, not to one node object: a reload that
// makes the node anew must not start it again at a number a host has seen.
std::atomic<uint64_t> next_bdseq{0};

uint64_t NowMs() { return spb::EpochMs(std::chrono::system_clock::now()); }

}  // namespace

SparkplugNode::SparkplugNode(const std::shared_ptr<const GatewayConfig>& config, TagCache* cache,
                             std::vector<std::shared_ptr<LineScheduler>> lines)
    : config_(config->sparkplug), gateway_name_(config->name), cache_(cache) {
  client_id_ = config_.client_id.empty() ? "hostlink-gateway-" + gateway_name_ + "-spb" : config_.client_id;
  std::lock_guard<std::mutex> lock(mutex_);
  lines_ = std::move(lines);
  TakeDevices(*config);
}

SparkplugNode::~SparkplugNode() { SparkplugNode::Stop(); }

void SparkplugNode::TakeDevices(const GatewayConfig& config) {
  std::vector<Device> devices;
  for (size_t l = 0; l < config.lines.size(); ++l)
    for (const UnitConfig& unit : config.lines[l].units) {
      const std::string id = spb::DeviceId(config.lines[l].name, unit.name);
      Device device{id, config.lines[l].name, unit.name, int(l), unit.id, false, {}};
      // A kept device keeps its state; the rebirth that follows a reload
      // announces it again anyway.
      if (const auto old = std::ranges::find_if(devices_, [&](const Device& d) { return d.id == id; });
          old != devices_.end()) {
        device.born = old->born;
        device.tags = old->tags;
      }
      devices.push_back(std::move(device));
    }
  devices_ = std::move(devices);
}

bool SparkplugNode::Apply(const ServiceContext& next) {
  if (!(next.config->sparkplug == config_) || next.config->name != gateway_name_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ = next.lines;
    TakeDevices(*next.config);
    rebirth_ = true;  // the metrics may have changed: every birth again
  }
  wake_.notify_all();
  Log(LogLevel::Info, "sparkplug: reload taken in the same session; rebirth");
  return true;
}

void SparkplugNode::Report(GatewaySnapshot* snapshot) const {
  snapshot->sparkplug = SparkplugSnapshot{counters_.Copy(), client_id_, config_.group_id + "/" + config_.edge_node_id,
                                          config_.primary_host_id};
}

bool SparkplugNode::Start(std::string*) {
  InitMosquitto();
  {
    std::lock_guard<std::mutex> lock(answers_->mutex);
    answers_->node = this;
  }
  listener_ = cache_->Subscribe([this](const TagInfo& info, const TagValue&) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      dirty_.insert(info.id);
    }
    wake_.notify_all();
  });
  thread_ = std::thread([this] { Run(); });
  Log(LogLevel::Info, "sparkplug: edge node %s/%s on %s:%d%s%s", config_.group_id.c_str(), config_.edge_node_id.c_str(),
      config_.host.c_str(), config_.port, config_.primary_host_id.empty() ? "" : ", primary host ",
      config_.primary_host_id.c_str());
  return true;
}

void SparkplugNode::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (listener_) cache_->Unsubscribe(listener_);
  listener_ = 0;
  std::lock_guard<std::mutex> lock(answers_->mutex);
  answers_->node = nullptr;
}

// --- The session.

void SparkplugNode::Run() {
  int backoff_ms = config_.reconnect_min_ms;
  bool reported = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    int wait_ms = backoff_ms;
    if (Connect()) {
      backoff_ms = wait_ms = config_.reconnect_min_ms;
      reported = false;
      Serve();
    } else if (!reported) {
      Log(LogLevel::Warning, "sparkplug: cannot connect to %s:%d (%s); retrying with back-off up to %d ms",
          config_.host.c_str(), config_.port, failure_.c_str(), config_.reconnect_max_ms);
      reported = true;
    }
    backoff_ms = std::min(config_.reconnect_max_ms, backoff_ms * 2);
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_for(lock, milliseconds(wait_ms), [&] { return stop_; });
  }
}

spb::Payload SparkplugNode::Death() const {
  spb::Payload death;
  death.timestamp = NowMs();
  spb::Metric bdseq;
  bdseq.name = spb::kBdSeq;
  bdseq.datatype = spb::kInt64;
  bdseq.timestamp = death.timestamp;
  bdseq.number = double(bdseq_);
  death.metrics.push_back(bdseq);
  return death;
}

bool SparkplugNode::Connect() {
  // Every session its own, the will's and the birth's. A number is used
  // up only by a session the broker took: an attempt that never got that
  // far registered no will, and the next one takes the same number.
  bdseq_ = next_bdseq.load() % 256;
  // A clean start and no session: a host must never see commands or data
  // of an earlier session.
  mosquitto* m = mosquitto_new(client_id_.c_str(), true, this);
  auto fail = [&](const std::string& why) {
    if (m) mosquitto_destroy(m);
    failure_ = why;
    return false;
  };
  if (!m) return fail("cannot create a client");
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  if (const std::string refused = SetBrokerAccess(
          m, {config_.username, config_.password, config_.tls_ca_file, config_.tls_cert_file, config_.tls_key_file});
      !refused.empty())
    return fail(refused);
  const std::string death = spb::Encode(Death());
  const std::string death_topic = spb::Topic(config_.group_id, MessageType::NDeath, config_.edge_node_id);
  int rc = mosquitto_will_set_v5(m, death_topic.c_str(), int(death.size()), death.data(), 1, false, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("will: ") + mosquitto_strerror(rc));
  mosquitto_reconnect_delay_set(m, 3600, 3600, false);  // reconnecting is ours, with a new bdSeq
  mosquitto_connect_v5_callback_set(m, &ConnectCallback);
  mosquitto_disconnect_v5_callback_set(m, &DisconnectCallback);
  mosquitto_publish_v5_callback_set(m, &PublishCallback);
  mosquitto_message_v5_callback_set(m, &MessageCallback);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connected_ = session_failed_ = false;
    unacked_.clear();
    incoming_.clear();
    mosq_ = m;
  }
  failure_.clear();
  rc = mosquitto_connect_async(m, config_.host.c_str(), config_.port, config_.keepalive_s);
  if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_start(m);
  if (rc != MOSQ_ERR_SUCCESS) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mosq_ = nullptr;
    }
    return fail(rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc));
  }
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, kConnectTimeout, [&] { return connected_ || session_failed_ || stop_; });
  // Set by libmosquitto's thread while we waited.
  // cppcheck-suppress knownConditionTrueFalse
  if (connected_ && !stop_) {
    next_bdseq.fetch_add(1);
    return true;
  }
  // cppcheck-suppress knownConditionTrueFalse
  if (failure_.empty()) failure_ = stop_ ? "stopping" : "no answer from the broker";
  lock.unlock();
  EndSession(false);
  return false;
}

void SparkplugNode::Serve() {
  Log(LogLevel::Notice, "sparkplug: connected to %s:%d as %s (bdSeq %llu)", config_.host.c_str(), config_.port,
      client_id_.c_str(), static_cast<unsigned long long>(bdseq_));
  born_ = false;
  host_.reset();
  ++counters_.connects;
  counters_.connected = true;
  counters_.bdseq = bdseq_;
  counters_.host_online = config_.primary_host_id.empty();
  mosquitto* m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    m = mosq_;
    for (Device& device : devices_) device.born = false;
  }
  // Commands and the host's state before any birth, so that none is missed.
  std::vector<std::string> topics = {spb::Topic(config_.group_id, MessageType::NCmd, config_.edge_node_id),
                                     spb::Topic(config_.group_id, MessageType::DCmd, config_.edge_node_id, "+")};
  if (!config_.primary_host_id.empty()) topics.push_back(spb::StateTopic(config_.primary_host_id));
  for (const std::string& topic : topics) {
    const int rc = mosquitto_subscribe_v5(m, nullptr, topic.c_str(), 1, 0, nullptr);
    if (rc != MOSQ_ERR_SUCCESS)
      Log(LogLevel::Warning, "sparkplug: cannot subscribe to %s: %s", topic.c_str(), mosquitto_strerror(rc));
  }
  bool logged_wait = false;
  next_server_ = false;
  for (;;) {
    std::deque<Incoming> incoming;
    std::deque<WriteDone> done;
    bool rebirth;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, kPollPeriod, [&] {
        return stop_ || !connected_ || !incoming_.empty() || !writes_done_.empty() || rebirth_ ||
               (born_ && !dirty_.empty());
      });
      if (stop_ || !connected_) break;
      incoming.swap(incoming_);
      done.swap(writes_done_);
      rebirth = rebirth_;
      rebirth_ = false;
    }
    for (const Incoming& message : incoming) Handle(message);
    if (next_server_) break;
    for (const WriteDone& d : done) {
      if (d.ok) continue;
      ++counters_.writes_refused;
      // The write did not happen: the value as it stands tells the host so.
      const auto info = cache_->tag(d.tag_id);
      Log(LogLevel::Info, "sparkplug: DCMD write of %s failed: %s", info ? info->name.c_str() : "a removed tag",
          d.message.c_str());
      std::lock_guard<std::mutex> lock(mutex_);
      dirty_.insert(d.tag_id);
    }
    const bool host_online = config_.primary_host_id.empty() || (host_ && host_->online);
    if (!host_online) {
      if (born_) {
        Log(LogLevel::Notice, "sparkplug: primary host %s went offline; ending the session",
            config_.primary_host_id.c_str());
        break;
      }
      if (!logged_wait) {
        Log(LogLevel::Info, "sparkplug: waiting for primary host %s to be online before the births",
            config_.primary_host_id.c_str());
        logged_wait = true;
      }
      continue;
    }
    if (!born_ || rebirth) Births();
    PollDevices();
    PublishData();
  }
  bool stopping, up;
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping = stop_;
    up = connected_;
    failure = failure_;
  }
  counters_.connected = false;
  if (!up && !stopping) {
    ++counters_.connection_losses;
    Log(LogLevel::Warning, "sparkplug: connection to %s:%d lost (%s)", config_.host.c_str(), config_.port,
        failure.c_str());
  }
  EndSession(up);
}

void SparkplugNode::EndSession(bool publish_death) {
  mosquitto* m;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    m = mosq_;
  }
  if (!m) return;
  if (publish_death) {
    // The will is dropped by a normal disconnect: the death is said first,
    // and its acknowledgement awaited (bounded).
    int mid = 0;
    if (Publish(spb::Topic(config_.group_id, MessageType::NDeath, config_.edge_node_id), Death(), 1, &mid)) {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait_for(lock, kDeathWait, [&] { return !unacked_.contains(mid) || !connected_; });
    }
  }
  mosquitto_disconnect_v5(m, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
  mosquitto_loop_stop(m, !publish_death);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mosq_ = nullptr;
    connected_ = false;
  }
  mosquitto_destroy(m);
  born_ = false;
}

uint64_t SparkplugNode::NextSeq() {
  seq_ = spb::NextSeq(seq_);
  return seq_;
}

bool SparkplugNode::Publish(const std::string& topic, const spb::Payload& payload, int qos, int* mid) {
  const std::string bytes = spb::Encode(payload);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!mosq_) return false;
  int id = 0;
  const int rc = mosquitto_publish_v5(mosq_, &id, topic.c_str(), int(bytes.size()), bytes.data(), qos, false, nullptr);
  if (rc != MOSQ_ERR_SUCCESS) {
    Log(LogLevel::Debug, "sparkplug: publish to %s: %s", topic.c_str(), mosquitto_strerror(rc));
    return false;
  }
  if (qos > 0) unacked_.insert(id);
  if (mid) *mid = id;
  ++counters_.messages;
  return true;
}

// --- Births, deaths and data.

void SparkplugNode::Births() {
  const uint64_t now = NowMs();
  spb::Payload birth;
  birth.timestamp = now;
  seq_ = 0;
  birth.seq = seq_;
  spb::Metric bdseq;
  bdseq.name = spb::kBdSeq;
  bdseq.datatype = spb::kInt64;
  bdseq.timestamp = now;
  bdseq.number = double(bdseq_);
  birth.metrics.push_back(bdseq);
  for (const auto& [name, alias] :
       {std::pair{spb::kRebirth, spb::kAliasRebirth}, std::pair{spb::kNextServer, spb::kAliasNextServer}}) {
    spb::Metric control;
    control.name = name;
    control.alias = alias;
    control.datatype = spb::kBoolean;
    control.timestamp = now;
    birth.metrics.push_back(control);
  }
  Publish(spb::Topic(config_.group_id, MessageType::NBirth, config_.edge_node_id), birth);
  ++counters_.births;
  born_ = true;
  Log(LogLevel::Info, "sparkplug: NBIRTH (bdSeq %llu)", static_cast<unsigned long long>(bdseq_));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Device& device : devices_) device.born = false;
  }
  PollDevices();  // the devices that answer are born
}

void SparkplugNode::DeviceBirth(Device& device, uint64_t now_ms) {
  spb::Payload birth;
  birth.timestamp = now_ms;
  birth.seq = NextSeq();
  device.tags.clear();
  for (const TagInfo& info : cache_->tags()) {
    if (info.retired || info.line != device.line || info.unit != device.unit) continue;
    device.tags.insert(info.id);
    const TagValue value = cache_->value(info.id).value_or(TagValue{});
    const int elements = info.text ? 1 : std::max(1, info.count);
    for (int e = 0; e < elements && e < 65536; ++e)
      birth.metrics.push_back(spb::TagMetric(info, value, e, true, now_ms));
    std::lock_guard<std::mutex> lock(mutex_);
    dirty_.erase(info.id);  // the birth holds its value
  }
  Publish(spb::Topic(config_.group_id, MessageType::DBirth, config_.edge_node_id, device.id), birth);
  device.born = true;
}

void SparkplugNode::DeviceDeath(Device& device, uint64_t now_ms) {
  spb::Payload death;
  death.timestamp = now_ms;
  death.seq = NextSeq();
  Publish(spb::Topic(config_.group_id, MessageType::DDeath, config_.edge_node_id, device.id), death);
  device.born = false;
}

void SparkplugNode::PollDevices() {
  std::vector<std::shared_ptr<LineScheduler>> lines;
  std::vector<Device> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines = lines_;
    devices = devices_;
  }
  const uint64_t now = NowMs();
  bool changed = false;
  for (Device& device : devices) {
    bool up = false;
    if (device.line_index >= 0 && size_t(device.line_index) < lines.size()) {
      const auto& line = lines[size_t(device.line_index)];
      up = !line->counters().device_lost.load() && !line->UnitDemoted(device.unit_id);
    }
    if (up == device.born) continue;
    changed = true;
    if (up) {
      DeviceBirth(device, now);
      Log(LogLevel::Info, "sparkplug: DBIRTH %s", device.id.c_str());
    } else {
      DeviceDeath(device, now);
      Log(LogLevel::Info, "sparkplug: DDEATH %s (%s)", device.id.c_str(),
          lines.size() > size_t(device.line_index) && lines[size_t(device.line_index)]->counters().device_lost.load()
              ? "its line's device is lost"
              : "the unit does not answer");
    }
  }
  if (!changed) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // cppcheck-suppress knownConditionTrueFalse
  if (lines != lines_) return;  // a reload came between: its rebirth decides
  for (const Device& device : devices)
    if (const auto own = std::ranges::find_if(devices_, [&](const Device& d) { return d.id == device.id; });
        own != devices_.end()) {
      own->born = device.born;
      own->tags = device.tags;
    }
}

void SparkplugNode::PublishData() {
  std::set<size_t> dirty;
  std::vector<Device> devices;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dirty.swap(dirty_);
    devices = devices_;
  }
  if (dirty.empty()) return;
  const uint64_t now = NowMs();
  for (const Device& device : devices) {
    if (!device.born) continue;  // its birth carries the values
    spb::Payload data;
    data.timestamp = now;
    for (size_t id : dirty) {
      const auto info = cache_->tag(id);
      if (!info || info->retired || info->line != device.line || info->unit != device.unit) continue;
      // A tag its birth did not announce (a reload added it): a host would
      // not know the alias; the rebirth the reload asks for brings it.
      if (!device.tags.contains(id)) continue;
      const auto value = cache_->value(id);
      if (!value) continue;
      const int elements = info->text ? 1 : std::max(1, info->count);
      for (int e = 0; e < elements && e < 65536; ++e)
        data.metrics.push_back(spb::TagMetric(*info, *value, e, false, now));
    }
    if (data.metrics.empty()) continue;
    data.seq = NextSeq();
    Publish(spb::Topic(config_.group_id, MessageType::DData, config_.edge_node_id, device.id), data);
  }
}

// --- Commands and the host's state.

void SparkplugNode::Handle(const Incoming& message) {
  if (!config_.primary_host_id.empty() && message.topic == spb::StateTopic(config_.primary_host_id)) {
    const auto state = spb::ParseState(message.payload);
    if (!state) {
      Log(LogLevel::Info, "sparkplug: a STATE of %s that is not {\"online\":..,\"timestamp\":..}: ignored",
          config_.primary_host_id.c_str());
      return;
    }
    if (!spb::Supersedes(host_, *state)) return;  // older than the one known
    const bool was = host_ && host_->online;
    host_ = *state;
    counters_.host_online = state->online;
    if (was != state->online)
      Log(LogLevel::Notice, "sparkplug: primary host %s is %s", config_.primary_host_id.c_str(),
          state->online ? "online" : "offline");
    return;
  }
  const auto topic = spb::ParseTopic(message.topic);
  if (!topic || topic->group != config_.group_id || topic->node != config_.edge_node_id) return;
  spb::Payload payload;
  std::string error;
  if (!spb::Decode(message.payload.data(), message.payload.size(), &payload, &error)) {
    Log(LogLevel::Info, "sparkplug: %s on %s: %s", spb::MessageTypeName(topic->type), message.topic.c_str(),
        error.c_str());
    return;
  }
  Command(*topic, payload);
}

void SparkplugNode::Command(const spb::TopicParts& topic, const spb::Payload& payload) {
  if (topic.type == MessageType::NCmd) {
    for (const spb::Metric& metric : payload.metrics) {
      ++counters_.commands;
      const bool rebirth = metric.name == spb::kRebirth || (metric.name.empty() && metric.alias == spb::kAliasRebirth);
      const bool next =
          metric.name == spb::kNextServer || (metric.name.empty() && metric.alias == spb::kAliasNextServer);
      if (metric.is_null || metric.number == 0 || (!rebirth && !next)) {
        Log(LogLevel::Info, "sparkplug: NCMD metric %s ignored",
            metric.name.empty() ? ("alias " + std::to_string(metric.alias.value_or(0))).c_str() : metric.name.c_str());
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      if (rebirth) {
        Log(LogLevel::Info, "sparkplug: rebirth asked");
        rebirth_ = true;
      } else {
        Log(LogLevel::Notice, "sparkplug: next server asked: a new session");
        next_server_ = true;
      }
    }
    return;
  }
  if (topic.type != MessageType::DCmd) return;
  std::optional<Device> device;
  std::shared_ptr<LineScheduler> line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = std::ranges::find_if(devices_, [&](const Device& d) { return d.id == topic.device; });
        found != devices_.end())
      device = *found;
    if (device && size_t(device->line_index) < lines_.size()) line = lines_[size_t(device->line_index)];
  }
  if (!device || !line) {
    Log(LogLevel::Info, "sparkplug: DCMD for unknown device %s", topic.device.c_str());
    return;
  }
  for (const spb::Metric& metric : payload.metrics) {
    ++counters_.commands;
    std::optional<TagInfo> info;
    int element = 0;
    if (!metric.name.empty()) {
      if (const auto id = cache_->FindTag(device->line, device->unit, metric.name)) {
        info = cache_->tag(*id);
      } else if (const size_t slash = metric.name.rfind('/'); slash != std::string::npos) {
        // "<tag>/<i>": an element of a tag of several.
        if (const auto whole = cache_->FindTag(device->line, device->unit, metric.name.substr(0, slash))) {
          info = cache_->tag(*whole);
          element = -1;
        }
      }
    } else if (metric.alias) {
      if (const auto target = spb::TagOfAlias(*metric.alias)) {
        info = cache_->tag(target->tag_id);
        element = target->element;
      }
    }
    const std::string what = metric.name.empty() ? "alias " + std::to_string(metric.alias.value_or(0)) : metric.name;
    auto refuse = [&](const std::string& why) {
      ++counters_.writes_refused;
      Log(LogLevel::Info, "sparkplug: DCMD %s %s refused: %s", device->id.c_str(), what.c_str(), why.c_str());
      if (info) {
        std::lock_guard<std::mutex> lock(mutex_);
        dirty_.insert(info->id);  // the value as it stands: the command did not take
      }
    };
    if (!info || info->retired || info->line != device->line || info->unit != device->unit) {
      info.reset();
      refuse("no such metric");
      continue;
    }
    if (!info->writable) {
      refuse("the tag is not writable (writable = true in the configuration)");
      continue;
    }
    if (element != 0 || (!info->text && info->count != 1)) {
      refuse("only a tag of one element is written by a command");
      continue;
    }
    spb::CommandValue value = spb::CommandValueFor(metric, info->text);
    if (!value.refusal.empty()) {
      refuse(value.refusal);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_writes_ >= config_.max_pending_writes) {
        info.reset();
        refuse("too many writes are waiting for their lines");
        continue;
      }
      ++pending_writes_;
    }
    Log(LogLevel::Debug, "sparkplug: DCMD %s %s", device->id.c_str(), what.c_str());
    line->WriteTag(
        info->id, std::move(value.numbers), std::move(value.text),
        [gate = answers_, id = info->id](const Outcome& outcome) {
          std::lock_guard<std::mutex> gate_lock(gate->mutex);
          SparkplugNode* self = gate->node;
          if (!self) return;
          {
            std::lock_guard<std::mutex> lock(self->mutex_);
            --self->pending_writes_;
            self->writes_done_.push_back({id, outcome.status == Status::Ok, outcome.message});
          }
          self->wake_.notify_all();
        },
        Clock::now() + milliseconds(config_.command_max_age_ms));
  }
}

// --- libmosquitto's callbacks (on its network thread).

void SparkplugNode::ConnectCallback(mosquitto*, void* self, int rc, int, const mqtt5__property*) {
  auto* p = static_cast<SparkplugNode*>(self);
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

void SparkplugNode::DisconnectCallback(mosquitto*, void* self, int rc, const mqtt5__property*) {
  auto* p = static_cast<SparkplugNode*>(self);
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->connected_ = false;
    p->session_failed_ = true;
    if (p->failure_.empty())
      p->failure_ = rc == MOSQ_ERR_CONN_LOST || rc == MOSQ_ERR_ERRNO ? "the connection broke" : mosquitto_strerror(rc);
  }
  p->wake_.notify_all();
}

void SparkplugNode::PublishCallback(mosquitto*, void* self, int mid, int, const mqtt5__property*) {
  auto* p = static_cast<SparkplugNode*>(self);
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->unacked_.erase(mid);
  }
  p->wake_.notify_all();
}

void SparkplugNode::MessageCallback(mosquitto*, void* self, const mosquitto_message* message, const mqtt5__property*) {
  auto* p = static_cast<SparkplugNode*>(self);
  if (!message->topic) return;
  std::string payload;
  if (message->payload && message->payloadlen > 0)
    payload.assign(static_cast<const char*>(message->payload), size_t(message->payloadlen));
  {
    std::lock_guard<std::mutex> lock(p->mutex_);
    p->incoming_.push_back({message->topic, std::move(payload)});
  }
  p->wake_.notify_all();
}

}  // namespace gw
