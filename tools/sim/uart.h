// What a UART set to one line setting makes of characters sent at another:
// the wrong-speed and wrong-stop-bits line, as a pure function. The bits
// of each character are laid out at the sender's rate and sampled in the
// middle of each bit at the receiver's, as a UART does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hlsim {

struct UartSetting {
  int baud = 9600;
  int data_bits = 7;
  char parity = 'E';  // N, O, E, M (mark) or S (space)
  int stop_bits = 2;
  bool operator==(const UartSetting&) const = default;
};

struct Received {
  std::string bytes;
  std::vector<bool> error;  // per byte: a framing or parity error
};

// The characters a receiver set to rx decodes from `sent`, sent back to
// back by a sender set to tx. The receiver checks every stop bit it
// expects; many real UARTs check only the first, so a receiver expecting
// fewer stop bits than it gets may read a line that this one flags.
Received Reframe(std::string_view sent, const UartSetting& tx, const UartSetting& rx);

}  // namespace hlsim
