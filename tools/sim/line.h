// One line the simulator serves: a pseudo-terminal it creates, a serial
// device, or a TCP port (a serial device server). Opening, reading and
// writing without blocking, and what a pty shows of the host's settings.
// Used by the serving thread only.
#pragma once

#include <string>

#include "uart.h"

namespace hlsim {

struct LineConfig {
  std::string device;  // a serial device to serve, or empty
  std::string link;    // a symlink to make to the pty, or empty
  std::string tcp;     // HOST:PORT to listen on, or empty
  UartSetting setting;
};

class Line {
 public:
  explicit Line(LineConfig config) : config_(std::move(config)) {}
  ~Line() { Close(); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  void Open();  // throws std::runtime_error
  void Close();
  bool is_open() const { return listener_ >= 0 || fd_ >= 0; }
  std::string name() const { return name_; }
  bool tcp() const { return !config_.tcp.empty(); }
  const LineConfig& config() const { return config_; }

  // The fd to poll for input (the connection, or the listener while no
  // client is connected), -1 when closed.
  int poll_fd() const { return fd_ >= 0 ? fd_ : listener_; }
  // Takes what the poll reported: accepts a client, or reads bytes into
  // *bytes. false when nothing can be read for now (nobody on a device).
  bool Read(std::string* bytes);
  // Writes what it can now; returns how many bytes left (or -1: gone).
  long Write(const std::string& bytes);
  bool connected() const { return fd_ >= 0; }

  // The host's speed and stop bits as the pty shows them (the rest of a
  // pty's settings are not kept by the kernel: CS8 and no parity always).
  // false when not a pty or not readable.
  bool HostSetting(UartSetting* host) const;

 private:
  void OpenPty();
  void OpenDevice();
  void OpenTcp();

  LineConfig config_;
  std::string name_;
  int fd_ = -1;        // the data fd: pty master, device, or TCP client
  int slave_ = -1;     // the pty's slave, kept open so hosts' opens and closes cause no hang-up
  int listener_ = -1;  // TCP
};

}  // namespace hlsim
