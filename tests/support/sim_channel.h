// A driver channel on the in-process simulator: the one setup that the
// transaction, fault, hostile and soak tests share. The simulator is
// started on a pty and the channel cold-started on it (9600 7E2), with a
// short reply timeout so that failing paths are quick.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kivhnom/kivhnom.h"
#include "simulator.h"

namespace kivtest {

inline int32_t CallKiv(ChannelContext* channel, uint32_t opcode, void* params) {
  KivRequest request{channel, opcode, 0, 0, params};
  return KivMain(&request);
}

class SimulatedChannel {
 public:
  // reply_timeout in units of 10 ms. The units in options start in MONITOR
  // mode, so that writes need no mode change unless a test sets one.
  explicit SimulatedChannel(hlsim::Options options = {}, int32_t reply_timeout = 20)
      : sim_(std::make_unique<hlsim::Simulator>(options)), units_(options.units), reply_timeout_(reply_timeout) {
    std::memset(&channel_, 0, sizeof channel_);
  }
  ~SimulatedChannel() {
    if (started_) Call(KIV_OP_END_KIV, nullptr);
    sim_->Stop();
  }
  SimulatedChannel(const SimulatedChannel&) = delete;
  SimulatedChannel& operator=(const SimulatedChannel&) = delete;

  // Starts the simulator and cold-starts the channel on it; ColdStart's result.
  int32_t Start() {
    sim_->Start();
    for (int unit : units_) sim_->SetMode(unit, hlsim::Mode::Monitor);
    ColdStartParams params{};
    std::snprintf(params.port_name, sizeof params.port_name, "%s", sim_->port_name().c_str());
    params.comm_enabled = 1;
    params.reply_timeout = reply_timeout_;
    params.line = {9600, 7, 2, 2};
    const int32_t result = Call(KIV_OP_COLD_START, &params);
    started_ = result == KIV_OK;
    return result;
  }

  int32_t Call(uint32_t opcode, void* params) { return CallKiv(&channel_, opcode, params); }

  // A gate as a host configures it: parsed by the driver (the single or the
  // block parser by count; *parsed gets the parser's result), then ready
  // for the reads and writes.
  GateIo Gate(const char* text, int32_t type, int32_t count, void* data, int32_t* parsed = nullptr) {
    GateDefinition definition{text, 0, type, count, {}};
    const uint32_t parser = count == 1 ? KIV_OP_SINGLE_ADDRESS_PARSER : KIV_OP_BLOCK_ADDRESS_PARSER;
    const int32_t result = Call(parser, &definition);
    if (parsed != nullptr) *parsed = result;
    return GateIo{text, 0, definition.address, type, count, 0, data, 0};
  }

  // Commands with this header the simulator has handled (since the last
  // ResetCounters).
  uint64_t Count(const char* header) const {
    const auto counters = sim_->counters();
    auto it = counters.commands_by_header.find(header);
    return it == counters.commands_by_header.end() ? 0 : it->second;
  }

  hlsim::Simulator& sim() { return *sim_; }
  ChannelContext& channel() { return channel_; }

 private:
  std::unique_ptr<hlsim::Simulator> sim_;
  std::vector<int> units_;
  int32_t reply_timeout_;
  ChannelContext channel_;
  bool started_ = false;
};

}  // namespace kivtest
