// The frame tap of --trace on a real port: the tool holds the device and
// relays it through a pseudo-terminal that the driver opens instead,
// printing each frame as it passes. The driver's behaviour is unchanged.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "serial_line.h"

namespace hlpoll {

class Tap {
 public:
  Tap() = default;
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  // Opens and sets up device as the driver would (exclusively), and offers
  // the driver a pty; *driver_port gets its name. Returns "" or why not.
  std::string Start(const std::string& device, const hltools::SerialLine& line, std::string* driver_port);
  // The device hung up (a pulled adapter); the driver then sees a silent line.
  bool lost() const { return lost_; }
  // Opens the device again after a loss. Returns "" or why not.
  std::string Reopen(const std::string& device);

 private:
  std::string OpenDevice(const std::string& device, int* fd);
  void Relay();

  hltools::SerialLine line_;
  std::mutex mutex_;
  int device_ = -1, master_ = -1, slave_ = -1;
  std::atomic<bool> stop_{false}, lost_{false};
  std::thread thread_;
};

}  // namespace hlpoll
