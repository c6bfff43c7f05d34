#include "gateway.h"

#include <cstdio>
#include <sstream>

#include "gate_value.h"
#include "log.h"
#include "simulator.h"

namespace gw {

namespace {

template <typename Load>
bool WithDriverParser(KivMainFn entry, const Load& load) {
  DriverChannel parser_channel(entry, 0);  // parsing needs no open port
  const AddressParser parser = [&](const std::string& text, int count, PlcAddress* parsed, int32_t* gate_type,
                                   std::string* message) {
    ParsedGate gate;
    // The first call parses the address; its gate type may not fit it.
    parser_channel.Parse(text, -1, count, &gate);
    const int32_t type = hltools::NaturalType(gate.address);
    if (parser_channel.Parse(text, type, count, &gate) != KIV_OK) {
      *message = parser_channel.message();
      if (message->empty()) *message = "refused by the driver";
      return false;
    }
    *parsed = gate.address;
    *gate_type = type;
    return true;
  };
  return load(parser);
}

}  // namespace

bool LoadGatewayConfig(const std::string& path, KivMainFn entry, GatewayConfig* config,
                       std::vector<std::string>* errors) {
  return WithDriverParser(entry, [&](const AddressParser& parser) { return LoadConfig(path, parser, config, errors); });
}

bool ParseGatewayConfig(const std::string& text, const std::string& path, KivMainFn entry, GatewayConfig* config,
                        std::vector<std::string>* errors) {
  return WithDriverParser(entry,
                          [&](const AddressParser& parser) { return ParseConfig(text, path, parser, config, errors); });
}

Gateway::Gateway(GatewayConfig config, KivMainFn entry)
    : config_(std::make_shared<const GatewayConfig>(std::move(config))), entry_(entry) {
  for (size_t i = 0; i < config_->lines.size(); ++i) {
    simulators_.push_back(MakeSimulator(config_->lines[i]));
    lines_.push_back(MakeLine(i, simulators_.back()));
  }
}

Gateway::~Gateway() { Stop(); }

std::shared_ptr<hlsim::Simulator> Gateway::MakeSimulator(const LineConfig& line) {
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
  return std::make_shared<hlsim::Simulator>(options);
}

std::shared_ptr<LineScheduler> Gateway::MakeLine(size_t index, const std::shared_ptr<hlsim::Simulator>& sim) {
  std::function<std::string()> port_source;
  if (sim) port_source = [raw = sim.get()] { return raw->port_name(); };
  return std::make_shared<LineScheduler>(int(index), config_->lines[index], entry_, &cache_, port_source);
}

std::vector<LineScheduler*> Gateway::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<LineScheduler*> lines;
  for (auto& line : lines_) lines.push_back(line.get());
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

bool Gateway::StartModbus(std::string* error) {
  if (!config_->modbus.enabled) return true;
  auto server = std::make_shared<ModbusServer>(config_, lines_, &cache_);
  if (!server->Start(error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  modbus_ = std::move(server);
  return true;
}

// MQTT: on the lines in force, which it keeps raw pointers to; Reload
// stops it before any line goes and starts it again on their successors.
bool Gateway::StartMqtt(std::string* error) {
  if (!config_->mqtt.enabled) return true;
  auto publisher = std::make_shared<MqttPublisher>(*config_, &cache_, lines());
  if (!publisher->Start(error)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  mqtt_ = std::move(publisher);
  return true;
}

void Gateway::StopMqtt() {
  std::shared_ptr<MqttPublisher> publisher;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    publisher.swap(mqtt_);
  }
  if (publisher) publisher->Stop();
}

bool Gateway::StartHttp(std::string* error) {
  if (!config_->http.enabled) return true;
  http_ = std::make_unique<HttpServer>(
      config_->http, [this] { return RenderMetrics(Snapshot()); }, [this] { return RenderStatus(Snapshot()); });
  if (http_->Start(error)) return true;
  http_.reset();
  return false;
}

bool Gateway::Start(std::string* error) {
  for (size_t i = 0; i < simulators_.size(); ++i)
    if (!StartSimulator(simulators_[i].get(), config_->lines[i], error)) return false;
  for (auto& line : lines_) line->Start();
  return StartModbus(error) && StartMqtt(error) && StartHttp(error);
}

void Gateway::Stop() {
  StopMqtt();  // MQTT: "offline" goes out while the lines still run
  if (http_) http_->Stop();
  if (modbus_) modbus_->Stop();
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
  // MQTT: the publisher holds the lines and the tags of the cache; it stays
  // only when neither changes, nor its own settings.
  bool lines_kept = next->lines.size() == lines_.size();
  for (size_t i = 0; lines_kept && i < lines_.size(); ++i)
    lines_kept = previous->lines[i].source == next->lines[i].source;
  const bool mqtt_kept = mqtt_ && lines_kept && next->mqtt == previous->mqtt && next->name == previous->name;
  if (!mqtt_kept) StopMqtt();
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
    simulators[i] = MakeSimulator(next->lines[i]);
    std::string problem;
    if (!StartSimulator(simulators[i].get(), next->lines[i], &problem)) {
      Log(LogLevel::Error, "reload: %s", problem.c_str());
      *error = problem;
      ok = false;
    }
    lines[i] = MakeLine(i, simulators[i]);
    lines[i]->Start();
    Log(LogLevel::Notice, "reload: line %s starts", next->lines[i].name.c_str());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    simulators_ = simulators;
    lines_ = lines;
  }
  if (modbus_ && next->modbus == previous->modbus) {
    modbus_->SetRouting(next, lines_);
  } else if (modbus_ || next->modbus.enabled) {
    if (modbus_) {
      Log(LogLevel::Notice, "reload: the [modbus] settings changed; the server restarts and its clients are closed");
      modbus_->Stop();
      std::lock_guard<std::mutex> lock(mutex_);
      modbus_.reset();
    }
    std::string problem;
    if (!StartModbus(&problem)) {
      *error = problem;
      ok = false;
    }
  }
  if (!mqtt_kept && next->mqtt.enabled) {  // MQTT, on the new lines
    std::string problem;
    if (!StartMqtt(&problem)) {
      *error = problem;
      ok = false;
    }
  }
  // The tags no new line took back go now, after the publisher (started
  // anew on a change of lines) has them: their last word reaches it.
  cache_.DropRetired();
  if (!(next->http == previous->http)) {
    if (http_) http_->Stop();
    http_.reset();
    std::string problem;
    if (!StartHttp(&problem)) {
      *error = problem;
      ok = false;
    }
  }
  ++(ok ? reloads_ : reload_failures_);
  return ok;
}

GatewaySnapshot Gateway::Snapshot() {
  GatewaySnapshot s;
  s.version = KIV_VERSION;
  s.started = started_;
  s.cache = &cache_;
  s.reloads = reloads_;
  s.reload_failures = reload_failures_;
  std::lock_guard<std::mutex> lock(mutex_);
  s.name = config_->name;
  s.lines = lines_;
  s.modbus = modbus_;
  s.mqtt = mqtt_;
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
      if (block.words)
        std::snprintf(buffer, sizeof buffer,
                      "  unit %02d every %6d ms  %s %4d..%4d (%3d words)  %7.2f ms  tags:", block.unit, block.period_ms,
                      AreaName(block.area), block.first, block.first + block.count - 1, block.count,
                      block.cost_s * 1000);
      else
        std::snprintf(buffer, sizeof buffer, "  unit %02d every %6d ms  gate %-18s  %7.2f ms  tags:", block.unit,
                      block.period_ms, tags[block.tags[0]].text.c_str(), block.cost_s * 1000);
      out << buffer;
      for (size_t t : block.tags) out << " " << tags[t].text;
      out << "\n";
    }
    const double planned = PlanCost(plan), single = PlanCost(PlanOnePerTag(timing, tags));
    std::snprintf(buffer, sizeof buffer,
                  "  wire time per scan of every tag: %.2f ms planned, %.2f ms one read per tag (ratio %.3f)\n",
                  planned * 1000, single * 1000, single > 0 ? planned / single : 1.0);
    out << buffer;
  }
  return out.str();
}

}  // namespace gw
