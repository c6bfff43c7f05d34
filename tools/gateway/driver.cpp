// One driver channel for the gateway: open, reopen, close, parse, read and
// write through the tools' shared driver host, and the driver's log lines
// routed to the gateway's log.
#include "driver.h"

#include <cstring>

#include "log.h"
#include "port_path.h"

namespace gw {

KivMainFn LoadDriver(std::string* error) { return hltools::LoadDriver(error); }

void InstallDriverLog() {
  hltools::InstallDriverLog([](int channel, const hltools::DriverLine& line) {
    Log(LogLevel::Debug, "driver[%d] channel %d: %s", line.level, channel, line.text.c_str());
  });
}

DriverChannel::DriverChannel(KivMainFn entry, uint32_t number) : channel_(entry, number) {}

DriverChannel::~DriverChannel() { End(); }

int32_t DriverChannel::Open(const LineParams& params) {
  params_ = params;
  message_.clear();
  hltools::PortName port;
  if (const std::string problem = hltools::ResolvePort(params.port, &port); !problem.empty()) {
    message_ = problem;
    return KIV_FAILED;
  }
  driver_port_ = port.driver_name;
  const int32_t result = channel_.ColdStart(driver_port_, params.line, params.reply_timeout_ms);
  started_ = true;
  channel_.context().frame_gap_ms = params.frame_gap_ms;
  for (int unit = 0; unit < KIV_PLC_COUNT; ++unit)
    if (float_formats_[unit]) channel_.context().float_format[unit] = float_formats_[unit];
  return result == KIV_OK && channel_.port_open() ? KIV_OK : KIV_FAILED;
}

int32_t DriverChannel::Close() {
  message_.clear();
  if (!channel_.port_open()) return KIV_OK;
  return channel_.CloseCom();
}

int32_t DriverChannel::Reopen(const std::string& port_text) {
  message_.clear();
  if (!started_) {
    LineParams params = params_;
    params.port = port_text;
    return Open(params);
  }
  hltools::PortName port;
  if (const std::string problem = hltools::ResolvePort(port_text, &port); !problem.empty()) {
    message_ = problem;
    return KIV_FAILED;
  }
  int32_t result;
  if (port.driver_name != driver_port_) {
    driver_port_ = port.driver_name;
    result = channel_.ChangePort(driver_port_);  // closes and opens
  } else {
    if (channel_.port_open()) channel_.CloseCom();
    result = channel_.ReOpenCom();
  }
  return result == KIV_OK && channel_.port_open() ? KIV_OK : KIV_FAILED;
}

void DriverChannel::End() {
  if (started_) channel_.End();
  started_ = false;
}

void DriverChannel::SetFloatFormat(int unit, int format) {
  if (unit < 0 || unit >= KIV_PLC_COUNT) return;
  float_formats_[unit] = uint8_t(format);
  channel_.context().float_format[unit] = uint8_t(format);
}

int32_t DriverChannel::Parse(const std::string& text, int32_t gate_type, int32_t count, ParsedGate* gate) {
  message_.clear();
  GateDefinition definition{text.c_str(), 0, gate_type, count, {}};
  const int32_t result = channel_.Parse(definition);
  gate->address = definition.address;
  gate->gate_type = gate_type;
  gate->count = count;
  return result;
}

int32_t DriverChannel::Read(const ParsedGate& gate, void* data) {
  message_.clear();
  GateIo io{"gateway", 0, gate.address, gate.gate_type, gate.count, 0, data, 0};
  return channel_.Read(io);
}

int32_t DriverChannel::Write(const ParsedGate& gate, void* data) {
  message_.clear();
  GateIo io{"gateway", 0, gate.address, gate.gate_type, gate.count, 0, data, 0};
  return channel_.Write(io);
}

}  // namespace gw
