// What every service of the gateway (the Modbus server, the MQTT
// publisher, the HTTP listener; later Sparkplug) offers the gateway: start,
// stop, take a new configuration in place or ask to be made anew, and
// report its counters into a snapshot. The gateway keeps one list of them
// (gateway.cpp): starting, stopping and reloading are loops over it, and a
// new service is one more entry there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.h"

namespace gw {

class LineScheduler;
class TagCache;
struct GatewaySnapshot;

// What a service is made from, and what a reload hands it.
struct ServiceContext {
  std::shared_ptr<const GatewayConfig> config;
  std::vector<std::shared_ptr<LineScheduler>> lines;  // the lines in force, by index
  TagCache* cache = nullptr;
  std::function<GatewaySnapshot()> snapshot;  // the gateway's state, from any thread
};

class Service {
 public:
  virtual ~Service() = default;
  // Binds, connects or starts its threads; false with the reason when it
  // cannot (a broker that is away is not such a reason: it is retried).
  virtual bool Start(std::string* error) = 0;
  virtual void Stop() = 0;
  // A reload: takes the new lines and configuration in place and returns
  // true when its own settings are unchanged (its clients and connections
  // stay); returns false, changing nothing, when it must be made anew.
  virtual bool Apply(const ServiceContext& next) = 0;
  // Copies its counters into the snapshot (from any thread).
  virtual void Report(GatewaySnapshot* snapshot) const = 0;
};

}  // namespace gw
