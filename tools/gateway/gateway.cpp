#include "gateway.h"

#include <cstdio>
#include <sstream>

#include "log.h"
#include "simulator.h"

namespace gw {

namespace {

// The gate type an address asks for by itself: a bit or a completion flag
// is digital, S a string, F a float, L and B 32 bits, anything else a word.
int32_t NaturalType(const PlcAddress& a) {
  const uint32_t high = a.area >> 8;
  if (a.bit != -1 || a.area == 0x3023) return KIV_GATE_DIGITAL;
  if ((high & 0xFF) == 'S') return KIV_GATE_STRING;
  if (high == 'F') return KIV_GATE_FLOAT;
  if (high == 'L' || high == 'B') return KIV_GATE_32BIT_4;
  return KIV_GATE_16BIT_0;
}

}  // namespace

bool LoadGatewayConfig(const std::string& path, KivMainFn entry, GatewayConfig* config,
                       std::vector<std::string>* errors) {
  DriverChannel parser_channel(entry, 0);  // parsing needs no open port
  const AddressParser parser = [&](const std::string& text, int count, PlcAddress* parsed, int32_t* gate_type,
                                   std::string* message) {
    ParsedGate gate;
    // The first call parses the address; its gate type may not fit it.
    parser_channel.Parse(text, -1, count, &gate);
    const int32_t type = NaturalType(gate.address);
    if (parser_channel.Parse(text, type, count, &gate) != KIV_OK) {
      *message = parser_channel.message();
      if (message->empty()) *message = "refused by the driver";
      return false;
    }
    *parsed = gate.address;
    *gate_type = type;
    return true;
  };
  return LoadConfig(path, parser, config, errors);
}

Gateway::Gateway(GatewayConfig config, KivMainFn entry) : config_(std::move(config)), entry_(entry) {
  for (size_t i = 0; i < config_.lines.size(); ++i) {
    const LineConfig& line = config_.lines[i];
    std::function<std::string()> port_source;
    if (line.simulated()) {
      hlsim::Options options;
      options.units.clear();
      for (const UnitConfig& unit : line.units) options.units.push_back(unit.id);
      options.baud = line.line.baud_rate;
      options.data_bits = line.line.data_bits;
      options.pace = line.sim_pace;
      simulators_.push_back(std::make_unique<hlsim::Simulator>(options));
      hlsim::Simulator* sim = simulators_.back().get();
      port_source = [sim] { return sim->port_name(); };
    } else {
      simulators_.push_back(nullptr);
    }
    lines_.push_back(std::make_unique<LineScheduler>(int(i), line, entry_, &cache_, port_source));
  }
}

Gateway::~Gateway() { Stop(); }

std::vector<LineScheduler*> Gateway::lines() {
  std::vector<LineScheduler*> lines;
  for (auto& line : lines_) lines.push_back(line.get());
  return lines;
}

hlsim::Simulator* Gateway::simulator(size_t line) {
  return line < simulators_.size() ? simulators_[line].get() : nullptr;
}

bool Gateway::Start(std::string* error) {
  for (size_t i = 0; i < simulators_.size(); ++i) {
    if (!simulators_[i]) continue;
    try {
      simulators_[i]->Start();
    } catch (const std::exception& e) {
      *error = "line " + config_.lines[i].name + ": cannot start the built-in simulator: " + e.what();
      return false;
    }
    const LineConfig& line = config_.lines[i];
    bool quit = false;
    for (const UnitConfig& unit : line.units)
      simulators_[i]->Control("mode " + std::to_string(unit.id) + " " + line.sim_mode, &quit);
    std::string problem;
    if (!line.sim_state.empty() && !simulators_[i]->Load(line.sim_state, &problem)) {
      *error = "line " + line.name + ": cannot load " + line.sim_state + " into the built-in simulator: " + problem;
      return false;
    }
    Log(LogLevel::Notice, "line %s: built-in simulator on %s", line.name.c_str(), simulators_[i]->port_name().c_str());
  }
  for (auto& line : lines_) line->Start();
  if (config_.modbus.enabled) {
    modbus_ = std::make_unique<ModbusServer>(config_, lines(), &cache_);
    if (!modbus_->Start(error)) return false;
  }
  if (config_.mqtt.enabled) {  // MQTT
    mqtt_ = std::make_unique<MqttPublisher>(config_, &cache_, lines());
    if (!mqtt_->Start(error)) return false;
  }
  return true;
}

void Gateway::Stop() {
  if (mqtt_) mqtt_->Stop();  // MQTT: "offline" goes out while the lines still run
  if (modbus_) modbus_->Stop();
  for (auto& line : lines_) line->Stop();
  for (auto& sim : simulators_)
    if (sim) sim->Stop();
}

std::string Gateway::PlanText() const {
  std::ostringstream out;
  char buffer[256];
  for (const auto& line : lines_) {
    const LineConfig& config = line->config();
    const LineTiming timing{config.line, config.frame_gap_ms, config.turnaround_ms};
    const auto& tags = line->scan_tags();
    const auto& plan = line->plan();
    out << "line " << config.name << " (" << config.line.baud_rate << " baud, " << tags.size() << " tags, "
        << plan.size() << " reads)\n";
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
