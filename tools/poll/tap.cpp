#include "tap.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clock.h"
#include "console.h"
#include "printable.h"

namespace hlpoll {

namespace {

// Writes all bytes; a side that takes nothing for 2 s loses them.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    pollfd out{fd, POLLOUT, 0};
    if (n < 0 && errno != EAGAIN) return;
    if (poll(&out, 1, 2000) <= 0) return;
  }
}

// Lets a device go that this tap claimed: the exclusive flag it set
// outlives the descriptor (on a pty, while its master is open), and left
// set it would keep the driver out of the port afterwards.
void ReleaseDevice(int fd) {
  (void)ioctl(fd, TIOCNXCL);
  close(fd);
}

}  // namespace

std::string Tap::OpenDevice(const std::string& device, int* fd) {
  *fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (*fd < 0) return "cannot open " + device + ": " + std::strerror(errno);
  // The same exclusive claim the driver makes, so that no other program
  // talks on the line while the tap holds it.
  std::string problem;
  bool exclusive = false;
  if (flock(*fd, LOCK_EX | LOCK_NB) != 0 || !(exclusive = (ioctl(*fd, TIOCEXCL) == 0)))
    problem = device + " is in use: " + std::strerror(errno);
  else if (const std::string why = hltools::ConfigureRawLine(*fd, line_); !why.empty()) problem = device + ": " + why;
  if (!problem.empty()) {
    if (exclusive) ReleaseDevice(*fd);
    else close(*fd);
    *fd = -1;
  }
  return problem;
}

std::string Tap::Start(const std::string& device, const hltools::SerialLine& line, std::string* driver_port) {
  line_ = line;
  if (std::string problem = OpenDevice(device, &device_); !problem.empty()) return problem;
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  char name[64];
  if (master_ < 0 || grantpt(master_) || unlockpt(master_) || ptsname_r(master_, name, sizeof name))
    return std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);  // keeps the pty up between the driver's opens
  *driver_port = std::string(name).substr(5);
  thread_ = std::thread([this] { Relay(); });
  return "";
}

std::string Tap::Reopen(const std::string& device) {
  int fd = -1;
  if (std::string problem = OpenDevice(device, &fd); !problem.empty()) return problem;
  std::lock_guard<std::mutex> lock(mutex_);
  if (device_ >= 0) ReleaseDevice(device_);
  device_ = fd;
  lost_ = false;
  return "";
}

Tap::~Tap() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (device_ >= 0) ReleaseDevice(device_);
  for (int fd : {master_, slave_})
    if (fd >= 0) close(fd);
}

void Tap::Relay() {
  std::string pending[2];
  while (!stop_) {
    int device;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      device = device_;
    }
    // Without a device what the driver sends is dropped: it sees a silent
    // line and reports its reads as failed.
    pollfd fds[2] = {{master_, POLLIN, 0}, {device, POLLIN, 0}};
    if (poll(fds, device >= 0 ? 2 : 1, 50) <= 0) continue;
    bool hung_up = device >= 0 && !(fds[1].revents & POLLIN) && (fds[1].revents & (POLLHUP | POLLERR | POLLNVAL));
    for (int side = 0; side < 2; ++side) {
      if (!(fds[side].revents & POLLIN)) continue;
      char buffer[512];
      const ssize_t n = read(fds[side].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (side == 1 && (n == 0 || errno == EIO || errno == ENXIO)) hung_up = true;
        continue;
      }
      if (side == 0 && device < 0) continue;
      WriteAll(side == 0 ? device : master_, buffer, size_t(n));
      pending[side].append(buffer, size_t(n));
      size_t cr;
      while ((cr = pending[side].find('\r')) != std::string::npos) {
        TheConsole().Note(hltools::TimeOfDay() + (side == 0 ? " host> " : " <plc  ") +
                          hltools::Printable(pending[side].substr(0, cr + 1)));
        pending[side].erase(0, cr + 1);
      }
    }
    if (hung_up) {
      TheConsole().Note(hltools::TimeOfDay() + " hostlink-poll: the serial device hung up");
      std::lock_guard<std::mutex> lock(mutex_);
      if (device_ == device) {
        ReleaseDevice(device_);
        device_ = -1;
      }
      lost_ = true;
      pending[1].clear();
    }
  }
}

}  // namespace hlpoll
