// The host side of a pty served by the simulator, for the simulator's own
// tests: raw bytes out, one frame (up to its CR) back, every wait bounded.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "tests/support/framing.h"

namespace simtest {

class Line {
 public:
  explicit Line(const std::string& port) {
    fd_ = open(("/dev/" + port).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd_, 0);
  }
  ~Line() { close(fd_); }
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  void Send(const std::string& bytes) { EXPECT_EQ(write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  std::string Frame(int timeout_ms = 1000) {  // up to and with the CR
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out.empty() || out.back() != '\r') {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, int(left)) <= 0) continue;
      char c;
      if (read(fd_, &c, 1) == 1) out += c;
      else if (!(pfd.revents & POLLIN)) break;
    }
    return out;
  }
  std::string Exchange(const std::string& text) {
    Send(kivtest::Framed(text));
    return Frame();
  }

 private:
  int fd_ = -1;
};

}  // namespace simtest
