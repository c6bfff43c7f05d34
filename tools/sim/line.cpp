#include "line.h"

#include "serial_line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hlsim {
namespace {

void Apply(termios& tio, const UartSetting& s) {
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  tio.c_cflag |= s.data_bits == 7 ? CS7 : s.data_bits == 6 ? CS6 : s.data_bits == 5 ? CS5 : CS8;
  if (s.parity != 'N') tio.c_cflag |= PARENB;
  if (s.parity == 'O' || s.parity == 'M') tio.c_cflag |= PARODD;
  if (s.parity == 'M' || s.parity == 'S') tio.c_cflag |= CMSPAR;
  if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;
  // A rate a host cannot name stays at 9600 on the pty; pacing uses the rate.
  const speed_t speed = hltools::SpeedOf(s.baud);
  cfsetspeed(&tio, speed == B0 ? B9600 : speed);
}

int SpeedBaud(speed_t code) {
  const auto& bauds = hltools::StandardBauds();
  const auto baud = std::ranges::find_if(bauds, [&](int each) { return hltools::SpeedOf(each) == code; });
  return baud == bauds.end() ? 0 : *baud;
}

}  // namespace

void Line::Open() {
  if (!config_.tcp.empty()) OpenTcp();
  else if (!config_.device.empty()) OpenDevice();
  else OpenPty();
}

void Line::OpenDevice() {
  fd_ = ::open(config_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error("cannot open " + config_.device);
  const UartSetting& s = config_.setting;
  hltools::Parity parity = hltools::Parity::Even;
  hltools::ParseParity(std::string_view(&s.parity, 1), &parity);
  hltools::SerialLine line{s.baud, s.data_bits, s.stop_bits, parity};
  const std::string why = hltools::ConfigureRawLine(fd_, line);
  if (!why.empty()) throw std::runtime_error(config_.device + ": " + why);
  name_ = config_.device;
}

void Line::OpenPty() {
  fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0) throw std::runtime_error("cannot create a pseudo-terminal");
  char path[64];
  if (ptsname_r(fd_, path, sizeof path) != 0) throw std::runtime_error("ptsname");
  slave_ = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("cannot open the pty slave");
  // The pty starts with the simulator's speed and stop bits: a host that
  // does not set its own finds the line as the PLC has it.
  termios tio{};
  tcgetattr(slave_, &tio);
  Apply(tio, config_.setting);
  tcsetattr(slave_, TCSANOW, &tio);
  name_ = std::string(path).substr(5);  // without "/dev/"
  if (!config_.link.empty()) {
    unlink(config_.link.c_str());
    if (symlink(path, config_.link.c_str()) != 0) throw std::runtime_error("cannot create " + config_.link);
    name_ = config_.link;
  }
}

void Line::OpenTcp() {
  // "HOST:PORT", ":PORT" or "PORT": loopback unless a host is named.
  const size_t colon = config_.tcp.rfind(':');
  std::string host = colon == std::string::npos ? "" : config_.tcp.substr(0, colon);
  const std::string port = colon == std::string::npos ? config_.tcp : config_.tcp.substr(colon + 1);
  if (host.empty()) host = "127.0.0.1";
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
    throw std::runtime_error("cannot resolve " + config_.tcp);
  listener_ = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (listener_ >= 0) setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool bound =
      listener_ >= 0 && bind(listener_, found->ai_addr, found->ai_addrlen) == 0 && listen(listener_, 4) == 0;
  freeaddrinfo(found);
  if (!bound) throw std::runtime_error("cannot listen on " + config_.tcp + ": " + std::strerror(errno));
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  char text[INET6_ADDRSTRLEN] = "?";
  int bound_port = 0;
  if (address.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    bound_port = ntohs(a->sin6_port);
    name_ = "[" + std::string(text) + "]:" + std::to_string(bound_port);
  } else {
    const auto* a = reinterpret_cast<sockaddr_in*>(&address);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    bound_port = ntohs(a->sin_port);
    name_ = std::string(text) + ":" + std::to_string(bound_port);
  }
}

void Line::Close() {
  for (int* fd : {&fd_, &slave_, &listener_})
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
}

bool Line::Read(std::string* bytes) {
  if (fd_ < 0 && listener_ >= 0) {
    // A device server takes one client at a time; a new one replaces it.
    const int client = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client >= 0) {
      const int on = 1;
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fd_ = client;
    }
    return true;
  }
  if (fd_ < 0) return false;
  char buffer[4096];
  const ssize_t got = read(fd_, buffer, sizeof buffer);
  if (got > 0) {
    bytes->append(buffer, size_t(got));
    return true;
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  if (listener_ >= 0) {  // the client left: wait for the next
    close(fd_);
    fd_ = -1;
    return true;
  }
  // A device without anyone on it (end of file, EIO after a hang-up): the
  // line stays open; the caller looks again a little later.
  return false;
}

long Line::Write(const std::string& bytes) {
  if (fd_ < 0) return listener_ >= 0 ? 0 : -1;  // no TCP client: the bytes are lost, as on a wire
  const ssize_t n = write(fd_, bytes.data(), bytes.size());
  if (n >= 0) return long(bytes.size() - size_t(n));
  if (errno == EAGAIN || errno == EINTR) return long(bytes.size());
  if (listener_ >= 0) {
    close(fd_);
    fd_ = -1;
    return 0;
  }
  return -1;
}

bool Line::HostSetting(UartSetting* host) const {
  if (slave_ < 0) return false;
  termios tio{};
  if (tcgetattr(slave_, &tio) != 0) return false;
  *host = config_.setting;
  host->baud = SpeedBaud(cfgetospeed(&tio));
  host->stop_bits = (tio.c_cflag & CSTOPB) ? 2 : 1;
  return host->baud != 0;
}

}  // namespace hlsim
