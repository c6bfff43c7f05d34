#include "port_path.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace hltools {

namespace {

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string Absolute(const std::string& path) {
  if (path.front() == '/') return path;
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

// The name the driver opens for a path: below /dev, or the path itself.
std::string DriverNameOf(const std::string& path) {
  if (path.rfind("/dev/", 0) == 0 && path.size() - 5 <= kDriverPortNameMax) return path.substr(5);
  if (path.size() <= kDriverPortNameMax) return path;
  return "";
}

}  // namespace

std::string ResolvePort(const std::string& text, PortName* port) {
  *port = PortName{};
  if (text.empty()) return "no port given";
  if (text == "NULLDEV" || text == "NUL") {
    port->driver_name = text;
    return "";
  }
  // A bare name is looked for below /dev first, then where the user is.
  std::string path;
  if (text.front() == '/') path = text;
  else if (text.rfind("./", 0) == 0 || text.rfind("../", 0) == 0) path = Absolute(text);
  else if (Exists("/dev/" + text) || !Exists(text)) path = "/dev/" + text;
  else path = Absolute(text);
  port->device = path;

  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) {
    const int error = errno;
    char target[PATH_MAX] = {};
    if (error == ENOENT && readlink(path.c_str(), target, sizeof target - 1) > 0)
      return path + " is a link to " + target + ", which does not exist (device unplugged?)";
    if (error == ENOENT) return path + " does not exist";
    if (error == EACCES) return path + ": permission denied on a directory on the way";
    return path + ": " + std::strerror(error);
  }
  port->real = real;
  struct stat st {};
  if (stat(real, &st) != 0) return port->real + ": " + std::strerror(errno);
  if (!S_ISCHR(st.st_mode)) return path + " is not a serial device (not a character device)";
  if (access(real, R_OK | W_OK) != 0) {
    const int error = errno;
    std::string why = port->real + ": " + std::strerror(error);
    if (error == EACCES) why += " (is the user in the device's group, e.g. dialout?)";
    return why;
  }
  // The device's own name first, so that the driver opens what was checked;
  // else the name the user gave, if short (a udev link like /dev/plc0).
  for (const std::string& candidate : {port->real, path}) {
    port->driver_name = DriverNameOf(candidate);
    if (!port->driver_name.empty()) return "";
  }
  return path + " leads to " + port->real + ", and the driver takes port names of at most " +
         std::to_string(kDriverPortNameMax) +
         " characters below /dev: give the device a shorter name (a udev rule with SYMLINK+=\"plc0\", or "
         "ln -s " +
         port->real + " /dev/plc0) and use that";
}

std::string ExplainOpenFailure(const std::string& name) {
  const std::string path = name.front() == '/' ? name : "/dev/" + name;
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
    const bool tty = isatty(fd);
    close(fd);
    if (!tty) return path + " is not a serial line";
    if (busy) return path + " is held by another program (the driver opens ports exclusively)";
    return path + " opens, but the driver could not set it up (a line setting it cannot take?)";
  }
  const int error = errno;
  std::string text = path + ": " + std::strerror(error);
  if (error == EACCES) text += " (is the user in the device's group, e.g. dialout?)";
  if (error == EBUSY) text += " (held exclusively by another program)";
  return text;
}

}  // namespace hltools
