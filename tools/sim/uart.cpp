#include "uart.h"

#include <cmath>

namespace hlsim {
namespace {

// The parity bit a UART sends after `bits` data bits: mark and space parity
// send a constant 1 or 0 whatever the data.
int Parity(unsigned value, int bits, char parity) {
  if (parity == 'M') return 1;
  if (parity == 'S') return 0;
  int ones = 0;
  for (int i = 0; i < bits; ++i) ones += int((value >> i) & 1);
  return parity == 'E' ? ones & 1 : !(ones & 1);
}

}  // namespace

Received Reframe(std::string_view sent, const UartSetting& tx, const UartSetting& rx) {
  // The line as the sender drives it: one level per sender bit, idle (1)
  // before and after.
  std::vector<int> levels;
  for (unsigned char c : sent) {
    levels.push_back(0);
    for (int i = 0; i < tx.data_bits; ++i) levels.push_back((c >> i) & 1);
    if (tx.parity != 'N') levels.push_back(Parity(c, tx.data_bits, tx.parity));
    for (int i = 0; i < tx.stop_bits; ++i) levels.push_back(1);
  }
  const double tx_bit = 1.0 / tx.baud, rx_bit = 1.0 / rx.baud;
  auto level_at = [&](double t) {
    const long index = long(std::floor(t / tx_bit + 1e-9));
    return index >= 0 && size_t(index) < levels.size() ? levels[size_t(index)] : 1;
  };
  Received out;
  double t = 0;
  for (;;) {
    // The next start edge: the first sender bit at 0 at or after t.
    size_t index = size_t(std::max(0.0, std::floor(t / tx_bit + 1e-9)));
    while (index < levels.size() && levels[index] != 0) ++index;
    if (index >= levels.size()) break;
    const double start = std::max(t, double(index) * tx_bit);
    if (level_at(start + rx_bit / 2) != 0) {  // a glitch, not a start bit
      t = start + rx_bit / 2;
      continue;
    }
    unsigned value = 0;
    int k = 1;
    for (int i = 0; i < rx.data_bits; ++i, ++k) value |= unsigned(level_at(start + (k + 0.5) * rx_bit)) << i;
    bool error = false;
    if (rx.parity != 'N') {
      error = level_at(start + (k + 0.5) * rx_bit) != Parity(value, rx.data_bits, rx.parity);
      ++k;
    }
    for (int i = 0; i < rx.stop_bits; ++i, ++k)
      if (level_at(start + (k + 0.5) * rx_bit) != 1) error = true;
    out.bytes += char(value);
    out.error.push_back(error);
    t = start + (k - 0.5) * rx_bit;
  }
  return out;
}

}  // namespace hlsim
