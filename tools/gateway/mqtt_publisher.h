// The MQTT side of the gateway (libmosquitto, MQTT 5).
//
// Topics, under <prefix>/<gateway name>:
//   <prefix>/<gw>                       {"state":"online"|"offline"} retained: birth, and the last will
//   <prefix>/<gw>/<line>                {"state":"online"|"device lost"} retained
//   <prefix>/<gw>/<line>/<unit>         {"state":"online"|"demoted"} retained
//   <prefix>/<gw>/<line>/<unit>/<tag>   the tag's value, quality and read time, retained
//   <...>/<tag>/set                     a write request (tags marked writable only)
//   <...>/<tag>/result                  its outcome, with the request's correlation data
// Each node of the hierarchy carries its own state, so no name is reserved.
//
// Values go out on change (deadband, at most every publish_interval_ms),
// and again every republish_ms when set. A tag is published once it has
// been read (or has failed): never a null over a good retained value. Every
// tag has one slot holding its latest value: while the broker is away
// nothing queues but the slot, and on each (re)connection every slot is
// published.
//
// The session with the broker is persistent (session_expiry_s): sets sent
// while the gateway is away are held by the broker and arrive when it
// returns. Each set is answered once: a set older than its message expiry
// (or set_max_age_ms without one) is answered "expired" and never written,
// a retained one is refused, and a result not yet acknowledged when the
// connection broke is sent again on the next. Each connection subscribes
// with a new subscription identifier, so a set held by the broker is told
// from a live one by the identifier it comes with.
//
// Another client connecting with the same client id takes the session
// over: the broker says so (reason code 0x8E), or (a broker that does not)
// closes our connections as soon as they are made. The gateway says it in
// its log and /status and backs off long (doubling) before taking it back,
// rather than both flapping.
//
// Like the Modbus server it holds the lines in force and takes new ones on
// a reload (Apply) without leaving its session: a reload that edits a line
// keeps the broker connection, the kept tags' slots and the states.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "counters.h"
#include "gateway_service.h"
#include "line.h"
#include "mqtt_payload.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): libmosquitto's name

namespace gw {

class MqttPublisher : public Service {
 public:
  MqttPublisher(const std::shared_ptr<const GatewayConfig>& config, TagCache* cache,
                std::vector<std::shared_ptr<LineScheduler>> lines);
  ~MqttPublisher() override;
  MqttPublisher(const MqttPublisher&) = delete;
  MqttPublisher& operator=(const MqttPublisher&) = delete;

  // Starts the publishing thread; the broker may be away (it is retried).
  bool Start(std::string* error) override;
  // Publishes "offline" when connected, and disconnects.
  void Stop() override;
  // With the same [mqtt] settings and gateway name: the new lines, their
  // states and their tags, in the same session; false otherwise.
  bool Apply(const ServiceContext& next) override;
  void Report(GatewaySnapshot* snapshot) const override;

  MqttCounters& counters() { return counters_; }
  // Topic of the gateway's own state (birth and last will).
  const std::string& state_topic() const { return base_; }

 private:
  struct TagSlot {
    TagInfo info;
    std::string topic;
    TagValue latest;
    bool dirty = false;
    bool force = false;     // publish even within the deadband or interval (a new session)
    bool shadowed = false;  // no tag (a freed id), or retired with its topic now another tag's: never published
    TagValue published;
    bool ever_published = false;
    std::chrono::steady_clock::time_point last_publish{};
  };
  struct StateSlot {
    std::string topic;
    std::string state;
    std::string reason;
    std::chrono::system_clock::time_point since{};
    bool dirty = true;
  };
  struct Result {
    std::string topic;  // the tag's result topic, or the request's response topic
    std::string payload;
    std::vector<uint8_t> correlation;
    bool has_correlation = false;
  };
  // A set taken with QoS 1 or 2: the broker sends it again (same packet
  // id, same topic and payload) when our acknowledgement was lost with the
  // connection; such a repeat is not a new request.
  struct SeenSet {
    int mid = 0;
    size_t hash = 0;
  };

  // The slots of the lines' and units' states, and of the cache's tags:
  // slots of the same topic or tag are kept (mutex_ held). TakeTags returns
  // the ids whose slot is new or whose tag was retired since.
  void TakeStates(const GatewayConfig& config);
  std::vector<size_t> TakeTags(const std::vector<TagInfo>& infos);
  void Run();
  bool Connect(std::unique_lock<std::mutex>& lock);
  // Until the connection ends; returns how long it lasted.
  std::chrono::steady_clock::duration Serve(std::unique_lock<std::mutex>& lock);
  void Disconnect(bool publish_offline, bool force);
  void PollStates();
  void PublishDue(std::unique_lock<std::mutex>& lock);
  bool Publish(const std::string& topic, const std::string& payload, bool retain,
               mqtt5__property* properties = nullptr);
  void OnValue(const TagInfo& info, const TagValue& value);
  void OnMessage(const mosquitto_message* message, const mqtt5__property* properties);
  void Answer(Result result, const std::string& response_topic);
  void LogRefusal(const std::string& topic, const std::string& why);
  std::optional<std::chrono::milliseconds> Waited(const mqtt5__property* properties);

  static void ConnectCallback(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
  static void DisconnectCallback(mosquitto*, void* self, int rc, const mqtt5__property*);
  static void PublishCallback(mosquitto*, void* self, int mid, int rc, const mqtt5__property*);
  static void MessageCallback(mosquitto*, void* self, const mosquitto_message*, const mqtt5__property*);

  const MqttConfig config_;
  const std::string gateway_name_;
  std::string base_;  // <prefix>/<gateway>
  std::string client_id_;
  TagCache* cache_;
  MqttCounters counters_;
  int listener_ = 0;

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::vector<std::shared_ptr<LineScheduler>> lines_;  // the lines in force, by index
  std::vector<TagSlot> tags_;                          // by tag id
  std::vector<StateSlot> line_states_;                 // one per line
  std::vector<std::vector<StateSlot>> unit_states_;    // per line, per unit
  std::deque<Result> results_;
  std::map<int, Result> results_in_flight_;  // by packet id, until acknowledged
  std::deque<SeenSet> seen_sets_;
  RefusalLog refusals_{5, std::chrono::seconds(10)};
  int subscription_id_ = 0;  // of the current connection
  // Earlier connections' subscription identifiers, and when they ended.
  std::vector<std::pair<int, std::chrono::steady_clock::time_point>> ended_;
  bool taken_over_ = false;  // the broker gave our session to another client
  int takeover_backoff_ms_ = 0;
  int pending_writes_ = 0;
  int outstanding_ = 0;  // messages handed to the session, not yet sent or acknowledged
  bool stop_ = false;
  // Session state, set by libmosquitto's thread.
  bool connected_ = false;
  bool session_present_ = false;
  bool subscription_ids_ = true;  // the broker takes subscription identifiers
  bool session_failed_ = false;
  std::string failure_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  // A write's answer comes from its line's thread, which may outlive this
  // publisher (a Reload keeps unchanged lines and makes a new publisher):
  // the answers reach it through this, and Stop() cuts it off.
  struct AnswerGate {
    std::mutex mutex;
    MqttPublisher* publisher = nullptr;
  };
  std::shared_ptr<AnswerGate> answers_ = std::make_shared<AnswerGate>();
};

}  // namespace gw
