#include "line.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace hlsim {
namespace {

struct Speed {
  int baud;
  speed_t code;
};
const Speed kSpeeds[] = {{300, B300},     {600, B600},     {1200, B1200},     {2400, B2400},
                         {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
                         {57600, B57600}, {115200, B115200}, {230400, B230400}};

speed_t SpeedCode(int baud) {
  for (const Speed& s : kSpeeds)
    if (s.baud == baud) return s.code;
  return B0;
}
int SpeedBaud(speed_t code) {
  for (const Speed& s : kSpeeds)
    if (s.code == code) return s.baud;
  return 0;
}

void Apply(termios& tio, const UartSetting& s) {
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB);
  tio.c_cflag |= s.data_bits == 7 ? CS7 : s.data_bits == 6 ? CS6 : s.data_bits == 5 ? CS5 : CS8;
  if (s.parity != 'N') tio.c_cflag |= PARENB;
  if (s.parity == 'O') tio.c_cflag |= PARODD;
  if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;
  cfsetspeed(&tio, SpeedCode(s.baud));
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
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) throw std::runtime_error(config_.device + " is not a serial port");
  if (SpeedCode(config_.setting.baud) == B0) throw std::runtime_error("unsupported baud rate");
  Apply(tio, config_.setting);
  if (tcsetattr(fd_, TCSANOW, &tio) != 0) throw std::runtime_error("cannot configure " + config_.device);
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
  if (SpeedCode(config_.setting.baud) == B0) cfsetspeed(&tio, B9600);
  tcsetattr(slave_, TCSANOW, &tio);
  name_ = std::string(path).substr(5);  // without "/dev/"
  if (!config_.link.empty()) {
    unlink(config_.link.c_str());
    if (symlink(path, config_.link.c_str()) != 0) throw std::runtime_error("cannot create " + config_.link);
    name_ = config_.link;
  }
}

void Line::OpenTcp() {
  const size_t colon = config_.tcp.rfind(':');
  if (colon == std::string::npos) throw std::runtime_error("--tcp wants HOST:PORT");
  std::string host = config_.tcp.substr(0, colon);
  const std::string port = config_.tcp.substr(colon + 1);
  if (host.empty()) host = "127.0.0.1";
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
  const bool bound = listener_ >= 0 && bind(listener_, found->ai_addr, found->ai_addrlen) == 0 && listen(listener_, 4) == 0;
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
  // A device or pty without anyone on it (EIO after a hang-up) stays.
  return got == 0 || errno == EIO;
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
