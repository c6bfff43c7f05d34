// Frame assembly: the frame check sequence, the split of long replies, and
// the assembler, a pure state machine that takes the frames a host sends
// (each up to its CR) and says what the PLC does next. No I/O, no clock:
// tests drive it with tables.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "model.h"

namespace hlsim {

// The frame check sequence: XOR of the frame's text characters.
uint8_t Fcs(std::string_view text);
// Text + FCS (upper-case hex) + "*" + CR.
std::string FinalFrame(std::string_view text);

// One frame of a reply: its text (no FCS, no terminator) and whether it is
// the last (ends with "*" CR) or wants the host's delimiter (ends with CR).
struct OutFrame {
  std::string text;
  bool last = true;
};
// Splits a reply text into frames the way the model's PLC does.
std::vector<OutFrame> SplitReply(const std::string& reply, const Model& model);

// What the PLC does with one received frame.
struct Step {
  enum Kind {
    Ignore,      // no answer (noise, another unit, a line error, too short)
    Delimiter,   // an intermediate command frame accepted: answer a bare CR;
                 // `text` is the command's first five characters
    Execute,     // a whole command arrived: execute `text` for `unit`
    Refuse,      // answer `text` (an error reply: 13, 14, 18, A3, A4, A8) alone
    SendFrame,   // the next frame of a reply, `frame`
    Abort,       // ABORT in place of a delimiter: the reply ends, no answer
    Initialize,  // INITIALIZE: whatever was going on ends, no answer
  };
  Kind kind = Ignore;
  int unit = -1;
  std::string text;
  OutFrame frame;
  std::string note;  // why, for the trace
};

class Assembler {
 public:
  // The model of a unit served on this line, or nullptr for one that is not.
  using UnitModel = std::function<const Model*(int unit)>;
  explicit Assembler(UnitModel unit_model) : unit_model_(std::move(unit_model)) {}

  // frame: the bytes up to and with the CR; line_error: a byte of it came
  // with a parity or framing error.
  Step Receive(std::string_view frame, bool line_error = false);
  // After Execute: the unit's reply (empty for none). Returns the frames
  // to send now: the first frame; the rest follow one per delimiter.
  std::vector<OutFrame> Reply(int unit, const std::string& reply);
  // Forgets any transfer (a stalled delimiter, a lost line, a timeout).
  void Reset();

  bool receiving() const { return state_ == State::Receiving; }
  bool replying() const { return state_ == State::Replying; }

 private:
  enum class State { Idle, Receiving, Replying };
  Step First(std::string_view frame);
  Step Later(std::string_view frame);
  Step WhileReplying(std::string_view frame);

  UnitModel unit_model_;
  State state_ = State::Idle;
  int unit_ = -1;
  std::string command_;            // Receiving: the text so far
  std::vector<OutFrame> pending_;  // Replying: frames still to send
  size_t next_ = 0;
};

}  // namespace hlsim
