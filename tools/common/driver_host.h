// Hosting the driver as a supervision host does: libkivhnom.so loaded with
// dlopen, one ChannelContext per serial line, every service through KivMain.
// A Channel may be driven from any thread, but by one thread at a time (the
// driver's rule); different channels may run on different threads at once.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "driver_log.h"
#include "kivhnom/kivhnom.h"
#include "serial_line.h"

namespace hltools {

using KivMainFn = int32_t (*)(KivRequest*);

// Finds libkivhnom.so beside the program's install (../lib, ../<libdir>,
// the build tree) or on the loader's path, and returns its KivMain. On
// failure null, and *error says why: the first library that exists but does
// not load names the real cause (a missing dependency, say).
KivMainFn LoadDriver(std::string* error);

// The driver's line settings for these (stop bits as the driver codes them).
LineSettings ToDriverLine(const SerialLine& line);

class Channel {
 public:
  Channel(KivMainFn entry, uint32_t number);
  ~Channel();  // ends a started channel that was not ended
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // ColdStart on port, a name the driver takes (at most 11 characters,
  // below /dev unless it begins with "/"; see port_path.h), with these line
  // settings and reply timeout (rounded up to the driver's 10 ms steps).
  int32_t ColdStart(const std::string& port, const SerialLine& line, int reply_timeout_ms,
                    uint16_t open_flags = KIV_OPEN_DEFAULT);
  int32_t End();        // EndKiv: closes the port; the channel is done
  int32_t CloseCom();   // closes the port, keeps the channel
  int32_t ReOpenCom();  // opens the port again with the same settings
  // Moves the channel to another port name (ChangeKivParams), keeping the
  // line settings and timeout: for a device that came back under a new name.
  int32_t ChangePort(const std::string& port);

  // The address parsers (single or block after definition.block_size).
  int32_t Parse(GateDefinition& definition);
  // Reads and writes (single or block after gate.count).
  int32_t Read(GateIo& gate);
  int32_t Write(GateIo& gate);
  int32_t Call(uint32_t opcode, void* params);

  ChannelContext& context() { return *context_; }
  uint32_t number() const { return number_; }
  bool port_open() const { return context_->port != 0; }

  // The driver's lines of the last call on this channel, in order.
  const std::vector<DriverLine>& last_log() const { return last_log_; }
  // Why the last call ended as it did, in one line, without the "DUVAD> "
  // tag: its last log line; for a failed read or write the line before the
  // operation's closing summary ("SingleRead() , ret val is 2"), which says
  // what went wrong. Empty when the call logged nothing.
  std::string last_message() const;

 private:
  KivMainFn entry_;
  uint32_t number_;
  std::unique_ptr<ChannelContext> context_;
  uint32_t last_opcode_ = 0;
  int32_t last_result_ = KIV_OK;
  bool started_ = false;
  std::vector<DriverLine> last_log_;
};

}  // namespace hltools
