// Serial line settings as users name them, and setting up a line that a
// tool itself holds (the trace tap, a simulator on a real port).
#pragma once
#include <termios.h>

#include <string>
#include <string_view>
#include <vector>

namespace hltools {

enum class Parity { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 };

struct SerialLine {
  int baud = 9600;
  int data_bits = 7;  // 5..8
  int stop_bits = 2;  // 1 or 2
  Parity parity = Parity::Even;
};

// The one parity vocabulary of every tool: none, odd, even, mark, space, or
// their first letters, in either case. false for anything else.
bool ParseParity(std::string_view text, Parity* parity);
const char* ParityName(Parity parity);  // "none", "odd", ...
char ParityLetter(Parity parity);       // 'N', 'O', 'E', 'M', 'S'
// The words ParseParity takes, for a command line's list of choices.
std::vector<std::string> ParityWords();

// The standard rates (the driver's 16-bit field carries up to 57600).
const std::vector<int>& StandardBauds();
// B9600 and friends; B0 for a rate that is not standard.
speed_t SpeedOf(int baud);

// "9600 7E2": the settings as a header line shows them.
std::string Describe(const SerialLine& line);

// Sets up an open descriptor as a raw line with these settings: no echo, no
// translation, no flow control, the receiver on, modem lines ignored, and
// characters with a parity error dropped. A pseudo-terminal has no data
// bits or parity of its own and is accepted with the speed alone; a real
// line must hold every setting. Returns "" or why it could not.
std::string ConfigureRawLine(int fd, const SerialLine& line);

}  // namespace hltools
