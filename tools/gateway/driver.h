// The gateway's link to the driver: libkivhnom.so loaded with dlopen and
// driven through KivMain only, one DriverChannel per serial line.
//
// Contract: a DriverChannel is used by one thread at a time (the line's
// scheduler), as the driver requires for a channel. The driver's log lines
// go to one process-wide sink; the last line logged on each thread is kept,
// so that a failed call can be explained by the thread that made it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kivhnom/kivhnom.h"

namespace gw {

using KivMainFn = int32_t (*)(KivRequest*);

// Loads the driver once per process (later calls return the same entry).
// On failure returns null and says why in *error.
KivMainFn LoadDriver(std::string* error);

// Installs the log sink: the driver's lines go to the gateway's log at
// debug level (shown with -v), and each thread keeps the first line logged
// since its last TakeDriverMessage (the cause; later lines only repeat the
// result).
void InstallDriverLog(bool verbose);
// The first driver line this thread logged since the last call ("" if
// none); starts a fresh message.
std::string TakeDriverMessage();

struct LineParams {
  std::string port;  // the driver's port name (11 characters at most)
  LineSettings line{9600, 7, 2, 2};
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
  explicit DriverChannel(KivMainFn entry);
  ~DriverChannel();
  DriverChannel(const DriverChannel&) = delete;
  DriverChannel& operator=(const DriverChannel&) = delete;

  // ColdStart with the line's settings. KIV_OK when the port opened.
  int32_t Open(const LineParams& params);
  // CloseCom; the settings stay for Reopen.
  int32_t Close();
  // Opens the port again, under a new name when `port` is not empty
  // (ChangeKivParams closes and reopens).
  int32_t Reopen(const std::string& port = "");
  // EndKiv; the channel can be opened again with Open.
  void End();
  bool is_open() const;

  void SetFloatFormat(int unit, int format);

  // Operations 3 and 4: the driver checks the address text and gate type.
  int32_t Parse(const std::string& text, int32_t gate_type, int32_t count, ParsedGate* gate);
  // Operations 5/6 and 7/10 on a parsed gate; data laid out as the driver's
  // GateIo documents.
  int32_t Read(const ParsedGate& gate, void* data);
  int32_t Write(const ParsedGate& gate, void* data);

 private:
  int32_t Call(uint32_t opcode, void* params);
  KivMainFn entry_;
  std::unique_ptr<ChannelContext> context_;
  LineParams params_;
};

}  // namespace gw
