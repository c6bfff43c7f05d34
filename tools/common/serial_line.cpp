#include "serial_line.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace hltools {

namespace {
const char* const kParityNames[] = {"none", "odd", "even", "mark", "space"};
}

bool ParseParity(std::string_view text, Parity* parity) {
  std::string lower;
  for (char c : text) lower += char(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < 5; ++i) {
    const std::string_view name = kParityNames[i];
    if (lower == name || (lower.size() == 1 && lower[0] == name[0])) {
      *parity = Parity(i);
      return true;
    }
  }
  return false;
}

const char* ParityName(Parity parity) { return kParityNames[int(parity)]; }

char ParityLetter(Parity parity) { return char(std::toupper(static_cast<unsigned char>(ParityName(parity)[0]))); }

std::vector<std::string> ParityWords() {
  std::vector<std::string> words;
  for (const char* name : kParityNames) {
    words.push_back(name);
    words.push_back(std::string(1, name[0]));
    words.push_back(std::string(1, char(std::toupper(static_cast<unsigned char>(name[0])))));
  }
  return words;
}

const std::vector<int>& StandardBauds() {
  static const std::vector<int> bauds = {50,   75,   110,  134,  150,  200,   300,   600,
                                         1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600};
  return bauds;
}

speed_t SpeedOf(int baud) {
  static const speed_t speeds[] = {B50,   B75,   B110,  B134,  B150,  B200,   B300,   B600,
                                   B1200, B1800, B2400, B4800, B9600, B19200, B38400, B57600};
  const auto& bauds = StandardBauds();
  const auto it = std::find(bauds.begin(), bauds.end(), baud);
  return it == bauds.end() ? B0 : speeds[it - bauds.begin()];
}

std::string Describe(const SerialLine& line) {
  return std::to_string(line.baud) + " " + std::to_string(line.data_bits) + ParityLetter(line.parity) +
         std::to_string(line.stop_bits);
}

std::string ConfigureRawLine(int fd, const SerialLine& line) {
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) return std::string("not a serial line: ") + std::strerror(errno);
  cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= line.data_bits == 7 ? CS7 : line.data_bits == 6 ? CS6 : line.data_bits == 5 ? CS5 : CS8;
  switch (line.parity) {
    case Parity::Odd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: tio.c_cflag |= PARENB; break;
    case Parity::Mark: tio.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case Parity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
    case Parity::None: break;
  }
  if (line.parity != Parity::None) tio.c_iflag |= INPCK;  // a character with a parity error is dropped
  if (line.stop_bits == 2) tio.c_cflag |= CSTOPB;
  const speed_t speed = SpeedOf(line.baud);
  if (speed == B0) return "baud rate " + std::to_string(line.baud) + " is not a standard rate";
  cfsetspeed(&tio, speed);
  // The ioctl rather than tcsetattr: glibc reads the settings back and
  // calls a pty's CS8 a failure. The check below is ours instead.
  termios held{};
  if (ioctl(fd, TCSETS, &tio) != 0 || tcgetattr(fd, &held) != 0)
    return std::string("cannot set the line up: ") + std::strerror(errno);
  struct stat st {};
  const bool pty = fstat(fd, &st) == 0 && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
  const tcflag_t line_bits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB;
  if (cfgetospeed(&held) != speed || (!pty && (held.c_cflag & line_bits) != (tio.c_cflag & line_bits)))
    return "the line does not take these settings";
  return "";
}

}  // namespace hltools
