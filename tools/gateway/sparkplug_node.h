// The gateway as a Sparkplug B edge node (libmosquitto, MQTT 5).
//
// The gateway is the edge node <group_id>/<edge_node_id>; each unit of
// each line is the device "<line>:<unit>", its tags its metrics (one per
// element: "<tag>" or "<tag>/<i>"). Topics are spBv1.0/<group>/<type>/
// <node>[/<device>]; every message is QoS 0 and never retained, but the
// death, which is the connection's will (QoS 1).
//
// Each session takes the next bdSeq (0..255, counted for the whole process;
// an attempt the broker never accepted uses none) and registers NDEATH
// with it as the will; NBIRTH carries the same bdSeq and
// starts seq at 0; every later message of the session takes the next seq,
// 255 wrapping to 0. A unit that is demoted, or whose line lost its serial
// device, is announced dead (DDEATH) and born again (DBIRTH, every metric
// with its current value) when it answers again. Changes go out as
// NDATA/DDATA by alias, each metric with its read time and quality.
//
// Commands: NCMD "Node Control/Rebirth" publishes every birth again;
// "Node Control/Next Server" ends the session (NDEATH) and connects anew.
// DCMD writes a writable tag through its line, as every other write; the
// outcome is the value that follows: DDATA with the new value after the
// next read, or with the unchanged one at once when the write failed.
//
// With primary_host_id set, the node follows spBv1.0/STATE/<host>: no
// birth while the host is not online; its going offline ends the session
// (NDEATH), and the births follow its return.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "counters.h"
#include "gateway_service.h"
#include "line.h"
#include "sparkplug.h"

struct mosquitto;
struct mosquitto_message;
struct mqtt5__property;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): libmosquitto's name

namespace gw {

class SparkplugNode : public Service {
 public:
  SparkplugNode(const std::shared_ptr<const GatewayConfig>& config, TagCache* cache,
                std::vector<std::shared_ptr<LineScheduler>> lines);
  ~SparkplugNode() override;
  SparkplugNode(const SparkplugNode&) = delete;
  SparkplugNode& operator=(const SparkplugNode&) = delete;

  bool Start(std::string* error) override;
  // NDEATH, then disconnects.
  void Stop() override;
  // Same [sparkplug] and gateway name: the new lines and tags, announced by
  // a rebirth in the same session.
  bool Apply(const ServiceContext& next) override;
  void Report(GatewaySnapshot* snapshot) const override;

 private:
  struct Device {
    std::string id;  // "<line>:<unit>"
    std::string line, unit;
    int line_index = 0;
    int unit_id = 0;
    bool born = false;      // DBIRTH sent in this session, no DDEATH since
    std::set<size_t> tags;  // the tags its DBIRTH announced: only those go out as data
  };
  struct Incoming {
    std::string topic;
    std::string payload;
  };
  struct WriteDone {
    size_t tag_id = 0;
    bool ok = false;
    std::string message;
  };

  void TakeDevices(const GatewayConfig& config);
  void Run();
  bool Connect();
  void Serve();
  void EndSession(bool publish_death);
  bool Publish(const std::string& topic, const spb::Payload& payload, int qos = 0, int* mid = nullptr);
  void Births();
  void DeviceBirth(Device& device, uint64_t now_ms);
  void DeviceDeath(Device& device, uint64_t now_ms);
  void PollDevices();
  void PublishData();
  void Handle(const Incoming& message);
  void Command(const spb::TopicParts& topic, const spb::Payload& payload);
  spb::Payload Death() const;
  uint64_t NextSeq();

  static void ConnectCallback(mosquitto*, void* self, int rc, int flags, const mqtt5__property*);
  static void DisconnectCallback(mosquitto*, void* self, int rc, const mqtt5__property*);
  static void PublishCallback(mosquitto*, void* self, int mid, int rc, const mqtt5__property*);
  static void MessageCallback(mosquitto*, void* self, const mosquitto_message*, const mqtt5__property*);

  const SparkplugConfig config_;
  const std::string gateway_name_;
  std::string client_id_;
  TagCache* cache_;
  SparkplugCounters counters_;
  int listener_ = 0;

  // Run thread only.
  uint64_t seq_ = 0;
  uint64_t bdseq_ = 0;        // of the current connection
  bool born_ = false;         // NBIRTH sent in this session
  bool next_server_ = false;  // asked to end the session and connect anew
  std::optional<spb::HostState> host_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::vector<std::shared_ptr<LineScheduler>> lines_;
  std::vector<Device> devices_;
  std::set<size_t> dirty_;  // tags changed since last published
  std::deque<Incoming> incoming_;
  std::deque<WriteDone> writes_done_;
  int pending_writes_ = 0;
  bool rebirth_ = false;
  bool stop_ = false;
  bool connected_ = false;
  bool session_failed_ = false;
  std::set<int> unacked_;  // QoS 1 messages not yet acknowledged
  std::string failure_;
  mosquitto* mosq_ = nullptr;
  std::thread thread_;
  // Write outcomes come from the lines' threads, which may outlive us.
  struct AnswerGate {
    std::mutex mutex;
    SparkplugNode* node = nullptr;
  };
  std::shared_ptr<AnswerGate> answers_ = std::make_shared<AnswerGate>();
};

}  // namespace gw
