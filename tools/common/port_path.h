// Serial ports as users name them (ttyUSB0, /dev/ttyACM0, pts/3, a relative
// path, /dev/serial/by-id/...) turned into what the driver takes: a name of
// at most 11 characters below /dev, or a path that short.
#pragma once
#include <string>

namespace hltools {

constexpr size_t kDriverPortNameMax = 11;

struct PortName {
  std::string driver_name;  // for ColdStart; "NULLDEV" or "NUL" pass through
  std::string device;       // the path the port was found at ("" for NULLDEV/NUL)
  std::string real;         // where that path leads (the device itself)
};

// Resolves text to a device the driver can open. Returns "" and fills
// *port, or a sentence saying why the port cannot be used: missing (a link
// whose device is gone is named as such), no permission, not a character
// device, or a name the driver cannot carry (with what to do about it).
std::string ResolvePort(const std::string& text, PortName* port);

}  // namespace hltools

namespace hltools {

// The driver says only that a port did not open; the system says why:
// missing, no permission, held by another program, not a serial line.
// name is the driver's port name (below /dev unless it begins with "/").
std::string ExplainOpenFailure(const std::string& name);

}  // namespace hltools
