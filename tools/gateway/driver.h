// The gateway's use of the driver: one DriverChannel per serial line, on
// the tools' shared driver host (tools/common: libkivhnom.so loaded with
// dlopen and driven through KivMain only).
//
// Contract: a DriverChannel is used by one thread at a time (the line's
// scheduler), as the driver requires for a channel. message() explains the
// last call in one line (the driver's own words).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver_host.h"
#include "kivhnom/kivhnom.h"

namespace gw {

using hltools::KivMainFn;

// Loads the driver (the same entry on every call).
KivMainFn LoadDriver(std::string* error);

// Routes the driver's lines to the gateway's log (debug level: shown with
// -v) with the channel they belong to.
void InstallDriverLog();

struct LineParams {
  std::string port;  // as the user names it; resolved to what the driver takes
  hltools::SerialLine line;
  int reply_timeout_ms = 1000;
  uint32_t frame_gap_ms = 0;
  uint32_t channel_number = 0;
};

// A parsed gate: the record the driver filled in, and the type it took.
struct ParsedGate {
  PlcAddress address{};
  int32_t gate_type = 0;
  int32_t count = 1;
};

class DriverChannel {
 public:
  DriverChannel(KivMainFn entry, uint32_t number);
  ~DriverChannel();
  DriverChannel(const DriverChannel&) = delete;
  DriverChannel& operator=(const DriverChannel&) = delete;

  // ColdStart with the line's settings. KIV_OK when the port opened; else
  // message() says why (the port's own problem when it has one).
  int32_t Open(const LineParams& params);
  int32_t Close();
  // Opens the port again; under a new driver name when the user's name now
  // resolves to another one (a device that came back elsewhere).
  int32_t Reopen(const std::string& port);
  void End();
  bool is_open() const { return channel_.port_open(); }
  bool started() const { return started_; }

  // Kept by the channel and applied after every ColdStart, which resets
  // the formats to the initialisation file's.
  void SetFloatFormat(int unit, int format);

  // Operations 3 and 4: the driver checks the address text and gate type.
  int32_t Parse(const std::string& text, int32_t gate_type, int32_t count, ParsedGate* gate);
  // Operations 5/6 and 7/10 on a parsed gate; data laid out as the driver's
  // GateIo documents.
  int32_t Read(const ParsedGate& gate, void* data);
  int32_t Write(const ParsedGate& gate, void* data);

  std::string message() const { return message_.empty() ? channel_.last_message() : message_; }

 private:
  hltools::Channel channel_;
  LineParams params_;
  std::string driver_port_;
  std::string message_;  // our own reason, when the driver was not called
  bool started_ = false;
  uint8_t float_formats_[KIV_PLC_COUNT] = {};  // 0: the driver's own choice
};

}  // namespace gw
