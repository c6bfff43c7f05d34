// The gateway's wiring: lines and their simulators, the list of services,
// start, stop and reload as loops over that list, and the snapshot the
// HTTP pages render.
#include "gateway.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "http_server.h"
#include "learn.h"
#include "log.h"
#include "simulator.h"
#include "sparkplug_node.h"

namespace gw {

namespace {

// The gateway's services, in the order they start (and the reverse of the
// order they stop). A new service is one more entry here.
struct ServiceKind {
  const char* section;  // its configuration section
  bool (*enabled)(const GatewayConfig& config);
  std::shared_ptr<Service> (*make)(const ServiceContext& context);
};

constexpr ServiceKind kServices[] = {
    {"modbus", [](const GatewayConfig& c) { return c.modbus.enabled; },
     [](const ServiceContext& x) -> std::shared_ptr<Service> {
       return std::make_shared<ModbusServer>(x.config, x.lines, x.cache);
     }},
    // MQTT after the server; its writes' answers come from the lines'
    // threads, so it stops before the lines do.
    {"mqtt", [](const GatewayConfig& c) { return c.mqtt.enabled; },
     [](const ServiceContext& x) -> std::shared_ptr<Service> {
       return std::make_shared<MqttPublisher>(x.config, x.cache, x.lines);
     }},
    {"http", [](const GatewayConfig& c) { return c.http.enabled; },
     [](const ServiceContext& x) -> std::shared_ptr<Service> {
       auto snapshot = x.snapshot;
       return std::make_shared<HttpServer>(
           x.config->http,
           [snapshot] {
             GatewaySnapshot s = snapshot();
             s.process = ReadProcess();
             return RenderMetrics(s);
           },
           [snapshot] { return RenderStatus(snapshot()); }, [snapshot] { return CheckHealth(snapshot()); },
           std::make_shared<WebConsole>(x));
     }},
    // Sparkplug beside the JSON topics; like them, its writes' answers come
    // from the lines' threads.
    {"sparkplug", [](const GatewayConfig& c) { return c.sparkplug.enabled; },
     [](const ServiceContext& x) -> std::shared_ptr<Service> {
       return std::make_shared<SparkplugNode>(x.config, x.cache, x.lines);
     }},
};
constexpr size_t kModbus = 0, kMqtt = 1, kHttp = 2;

}  // namespace

Gateway::Gateway(GatewayConfig config, KivMainFn entry)
    : config_(std::make_shared<const GatewayConfig>(std::move(config))), entry_(entry) {
  for (size_t i = 0; i < config_->lines.size(); ++i) {
    auto wire = std::make_shared<WireRing>(kWireEntries);
    simulators_.push_back(MakeSimulator(config_->lines[i], wire));
    lines_.push_back(MakeLine(i, simulators_.back(), wire));
  }
  services_.resize(std::size(kServices));
}

Gateway::~Gateway() { Stop(); }

std::shared_ptr<hlsim::Simulator> Gateway::MakeSimulator(const LineConfig& line,
                                                         const std::shared_ptr<WireRing>& wire) {
  if (!line.simulated()) return nullptr;
  hlsim::Options options;
  options.units.clear();
  for (const UnitConfig& unit : line.units) options.units.push_back(unit.id);
  options.baud = line.line.baud;
  options.data_bits = line.line.data_bits;
  // The simulator checks a pty host's speed and stop bits: it gets the
  // line's.
  options.stop_bits = line.line.stop_bits;
  options.pace = line.sim_pace;
  // The frames as hostlink-poll --trace shows them, for the page's wire.
  options.trace_sink = [wire](const std::string& frame) { wire->Push(frame); };
  return std::make_shared<hlsim::Simulator>(options);
}

std::shared_ptr<LineScheduler> Gateway::MakeLine(size_t index, const std::shared_ptr<hlsim::Simulator>& sim,
                                                 std::shared_ptr<WireRing> wire) {
  std::function<std::string()> port_source;
  if (sim) port_source = [raw = sim.get()] { return raw->port_name(); };
  return std::make_shared<LineScheduler>(int(index), config_->lines[index], entry_, &cache_, port_source,
                                         std::move(wire));
}

std::vector<LineScheduler*> Gateway::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LineScheduler*> lines;
  std::ranges::transform(lines_, std::back_inserter(lines), [](const auto& line) { return line.get(); });
  return lines;
}

hlsim::Simulator* Gateway::simulator(size_t line) {
  std::lock_guard<std::mutex> lock(mutex_);
  return line < simulators_.size() ? simulators_[line].get() : nullptr;
}

bool Gateway::StartSimulator(hlsim::Simulator* sim, const LineConfig& line, std::string* error) {
  if (!sim) return true;
  try {
    sim->Start();
  } catch (const std::exception& e) {
    *error = "line " + line.name + ": cannot start the built-in simulator: " + e.what();
    return false;
  }
  bool quit = false;
  for (const UnitConfig& unit : line.units)
    sim->Control("mode " + std::to_string(unit.id) + " " + line.sim_mode, &quit);
  std::string problem;
  if (!line.sim_state.empty() && !sim->Load(line.sim_state, &problem)) {
    *error = "line " + line.name + ": cannot load " + line.sim_state + " into the built-in simulator: " + problem;
    return false;
  }
  Log(LogLevel::Notice, "line %s: built-in simulator on %s", line.name.c_str(), sim->port_name().c_str());
  return true;
}

std::shared_ptr<Service> Gateway::ServiceAt(size_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  return services_[index];
}

ModbusServer* Gateway::modbus() { return static_cast<ModbusServer*>(ServiceAt(kModbus).get()); }

MqttPublisher* Gateway::mqtt() { return static_cast<MqttPublisher*>(ServiceAt(kMqtt).get()); }

int Gateway::http_port() {
  const auto http = ServiceAt(kHttp);
  return http ? static_cast<HttpServer*>(http.get())->port() : 0;
}

ServiceContext Gateway::Context() {
  std::lock_guard<std::mutex> lock(mutex_);
  return {config_, lines_, &cache_, [this] { return Snapshot(); }};
}

bool Gateway::StartService(size_t index, std::string* error) {
  const ServiceKind& kind = kServices[index];
  if (!kind.enabled(*config_)) return true;
  std::shared_ptr<Service> service = kind.make(Context());
  if (!service->Start(error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  services_[index] = std::move(service);
  return true;
}

bool Gateway::Start(std::string* error) {
  for (size_t i = 0; i < simulators_.size(); ++i)
    if (!StartSimulator(simulators_[i].get(), config_->lines[i], error)) return false;
  for (auto& line : lines_) line->Start();
  watch_ = std::thread([this] { WatchOverdue(); });
  for (size_t i = 0; i < std::size(kServices); ++i)
    if (!StartService(i, error)) return false;
  return true;
}

void Gateway::WatchOverdue() {
  constexpr std::chrono::milliseconds kOverdueLook{100};
  std::unique_lock<std::mutex> lock(watch_mutex_);
  while (!watch_wake_.wait_for(lock, kOverdueLook, [this] { return watch_stop_; }))
    cache_.MarkOverdue(std::chrono::steady_clock::now());
}

void Gateway::Stop() {
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    watch_stop_ = true;
  }
  watch_wake_.notify_all();
  if (watch_.joinable()) watch_.join();
  // Lines first: what is queued is answered "stopping" (0A) while the
  // services can still send the answers; what is under way ends with its
  // result, which the services deliver before they close.
  for (auto& line : lines_) line->Drain();
  for (size_t i = std::size(kServices); i-- > 0;)
    if (const auto service = ServiceAt(i)) service->Stop();
  for (auto& line : lines_) line->Stop();
  for (auto& sim : simulators_)
    if (sim) sim->Stop();
}

bool Gateway::Reload(GatewayConfig next_config, std::string* error) {
  auto next = std::make_shared<const GatewayConfig>(std::move(next_config));
  const std::shared_ptr<const GatewayConfig> previous = config_;
  std::vector<std::shared_ptr<hlsim::Simulator>> simulators;
  std::vector<std::shared_ptr<LineScheduler>> lines;
  std::vector<std::shared_ptr<LineScheduler>> retired;
  std::vector<std::shared_ptr<hlsim::Simulator>> retired_simulators;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = next;
  }
  for (size_t i = 0; i < next->lines.size(); ++i) {
    if (i < lines_.size() && previous->lines[i].source == next->lines[i].source) {
      simulators.push_back(simulators_[i]);
      lines.push_back(lines_[i]);
      continue;
    }
    if (i < lines_.size()) {
      retired.push_back(lines_[i]);
      retired_simulators.push_back(simulators_[i]);
    }
    simulators.push_back(nullptr);
    lines.push_back(nullptr);
  }
  for (size_t i = next->lines.size(); i < lines_.size(); ++i) {
    retired.push_back(lines_[i]);
    retired_simulators.push_back(simulators_[i]);
  }
  // The old lines stop before their successors write the cache under the
  // same index; clients meanwhile get "path unavailable" for them.
  for (auto& line : retired) {
    Log(LogLevel::Notice, "reload: line %s stops", line->config().name.c_str());
    line->Stop();
    cache_.RetireLine(line->index());
  }
  for (auto& sim : retired_simulators)
    if (sim) sim->Stop();
  bool ok = true;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i]) continue;
    auto wire = std::make_shared<WireRing>(kWireEntries);
    simulators[i] = MakeSimulator(next->lines[i], wire);
    std::string problem;
    if (!StartSimulator(simulators[i].get(), next->lines[i], &problem)) {
      Log(LogLevel::Error, "reload: %s", problem.c_str());
      *error = problem;
      ok = false;
    }
    lines[i] = MakeLine(i, simulators[i], wire);
    lines[i]->Start();
    Log(LogLevel::Notice, "reload: line %s starts", next->lines[i].name.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    simulators_ = simulators;
    lines_ = lines;
  }
  // Each service takes the new lines in place, or is made anew.
  const ServiceContext context = Context();
  for (size_t i = 0; i < std::size(kServices); ++i) {
    const ServiceKind& kind = kServices[i];
    const std::shared_ptr<Service> service = ServiceAt(i);
    const bool wanted = kind.enabled(*next);
    if (service && wanted && service->Apply(context)) continue;
    if (service) {
      Log(LogLevel::Notice, "reload: the [%s] settings changed; it %s", kind.section, wanted ? "restarts" : "stops");
      service->Stop();
      std::lock_guard<std::mutex> lock(mutex_);
      services_[i].reset();
    }
    std::string problem;
    if (!StartService(i, &problem)) {
      *error = problem;
      ok = false;
    }
  }
  // The tags no new line took back go now, after the services hold the new
  // lines: their last word ("removed by a reload") reaches the publisher.
  cache_.DropRetired();
  ++(ok ? reloads_ : reload_failures_);
  return ok;
}

GatewaySnapshot Gateway::Snapshot() {
  GatewaySnapshot s;
  s.version = KIV_VERSION;
  s.started = started_;
  s.now = std::chrono::system_clock::now();
  s.steady_now = std::chrono::steady_clock::now();
  s.reloads = reloads_;
  s.reload_failures = reload_failures_;
  std::vector<std::shared_ptr<LineScheduler>> lines;
  std::vector<std::shared_ptr<Service>> services;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    s.name = config_->name;
    lines = lines_;
    services = services_;
  }
  for (const auto& line : lines) {
    const LineConfig& config = line->config();
    LineSnapshot copy;
    copy.name = config.name;
    copy.index = line->index();
    copy.port = config.simulated() ? std::string("sim") : config.port;
    copy.baud = config.line.baud;
    copy.counters = line->counters().Copy();
    for (const UnitConfig& unit : config.units) copy.units.push_back(line->UnitStatus(unit));
    s.lines.push_back(std::move(copy));
  }
  for (const TagInfo& info : cache_.tags())
    if (const auto value = cache_.value(info.id)) s.tags.push_back({info, *value});
  for (const auto& service : services)
    if (service) service->Report(&s);
  return s;
}

std::string Gateway::PlanText() const {
  std::ostringstream out;
  char buffer[256];
  for (const auto& line : lines_) {
    const LineConfig& config = line->config();
    const LineTiming timing{config.line, config.frame_gap_ms, config.turnaround_ms};
    const auto& tags = line->scan_tags();
    const auto& plan = line->plan();
    out << "line " << config.name << " (" << config.line.baud << " baud, " << tags.size() << " tags, " << plan.size()
        << " reads)\n";
    for (const ScanBlock& block : plan) {
      if (block.kind == ReadKind::Words)
        (void)std::snprintf(buffer, sizeof buffer,
                            "  unit %02d every %6d ms  %s %4d..%4d (%3d words)  %7.2f ms  tags:", block.unit,
                            block.period_ms, AreaName(block.area), block.first, block.first + block.count - 1,
                            block.count, block.cost_s * 1000);
      else if (block.kind == ReadKind::Flags)
        (void)std::snprintf(buffer, sizeof buffer,
                            "  unit %02d every %6d ms  TC flags %4d..%4d (%3d flags)  %7.2f ms  tags:", block.unit,
                            block.period_ms, block.first, block.first + block.count - 1, block.count,
                            block.cost_s * 1000);
      else
        (void)std::snprintf(buffer, sizeof buffer, "  unit %02d every %6d ms  gate %-18s  %7.2f ms  tags:", block.unit,
                            block.period_ms, tags[block.tags[0]].text.c_str(), block.cost_s * 1000);
      out << buffer;
      for (size_t t : block.tags) out << " " << tags[t].text;
      out << "\n";
    }
    const double load = PlanLoad(plan), single = PlanLoad(PlanOnePerTag(timing, tags));
    (void)std::snprintf(buffer, sizeof buffer,
                        "  load: %.1f %% busy (%.2f ms of wire per second; one read per tag: %.1f %%), target %d %%\n",
                        load * 100, load * 1000, single * 100, config.load_target_percent);
    out << buffer;
    // A client's read may find the longest scan read under way, then has
    // its own (here: one word) read.
    (void)std::snprintf(buffer, sizeof buffer, "  worst wait of an on-demand read: %.2f ms\n",
                        (LongestRead(plan) + ReadCost(timing, 1)) * 1000);
    out << buffer;
    if (load > 1.0)
      (void)std::snprintf(buffer, sizeof buffer,
                          "  warning: the scans need %.0f %% of the line: their periods cannot be kept\n", load * 100);
    else if (load * 100 > config.load_target_percent)
      (void)std::snprintf(buffer, sizeof buffer,
                          "  warning: the scans keep the line %.0f %% busy, above its target of %d %%\n", load * 100,
                          config.load_target_percent);
    else buffer[0] = 0;
    out << buffer;
    // The room scans that learn have, and the cache age a full Modbus read
    // of unscanned registers needs to join.
    const double room = std::min(config.learn_share, kMaxLearnShare) - ScanShareOf(plan);
    const double full = ReadCost(timing, 125);
    if (config.learn_share <= 0) (void)std::snprintf(buffer, sizeof buffer, "  scans that learn: off\n");
    else if (room <= 0)
      (void)std::snprintf(buffer, sizeof buffer, "  scans that learn: no room (learn_share %.2f)\n",
                          config.learn_share);
    else
      (void)std::snprintf(buffer, sizeof buffer,
                          "  scans that learn: %.1f %% of the line (learn_share %.2f); 125 polled registers join "
                          "with cache_age_ms >= %.0f\n",
                          room * 100, config.learn_share, (full / room + full) * 1000);
    out << buffer;
  }
  return out.str();
}

}  // namespace gw
