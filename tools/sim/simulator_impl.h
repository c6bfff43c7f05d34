// The simulator's inside, shared by its source files (simulator.cpp: the
// serving loop and accessors; control.cpp: the control language;
// state_file.cpp: the state file). Not for users of simulator.h.
#pragma once

#include <atomic>
#include <deque>
#include <istream>
#include <memory>

#include "line.h"
#include "simulator.h"

namespace hlsim {

// One served line: its port, its units and the state of its transfers.
struct Port {
  explicit Port(LineConfig config)
      : line(std::move(config)), assembler([this](int unit) -> const Model* {
          auto it = units.find(unit);
          return it == units.end() ? nullptr : it->second.model;
        }) {}
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  Line line;
  std::map<int, Plc> units;
  Assembler assembler;
  std::string name;            // what port_name reports
  std::string in;              // bytes received, not yet a whole frame
  std::vector<bool> in_error;  // per byte of `in`: a line error
  int64_t input_due = 0;       // pacing: when the last byte in would have arrived
  struct Byte {
    int64_t due;
    char value;
  };
  std::deque<Byte> out;  // bytes to send, each at its time
  int64_t out_last_due = 0;
  int64_t delimiter_deadline = 0;  // a reply waiting for a delimiter gives up then
  int64_t reopen_at = 0;           // a vanished line comes back then (0: not vanished)
  int64_t quiet_until = 0;         // a device without anyone on it is not polled till then
  bool vanish_after_flush = false;
  bool reply_faulty = false;  // the fault of the reply being sent
  Fault reply_fault;
  size_t reply_frame = 0;  // index of the next reply frame
};

struct Simulator::Impl {
  explicit Impl(Options o);

  Options options;
  const Model* model;
  mutable std::mutex mutex;  // guards every field below but `stop` and `thread`
  std::condition_variable handled;
  std::vector<std::unique_ptr<Port>> ports;
  FaultBook faults;
  Counters counters;
  bool tracing = false;
  bool keep_trace = false;  // keep trace lines for TakeTrace
  std::vector<std::string> trace;
  std::mt19937_64 random;
  int64_t char_ns = 0;  // pacing: nanoseconds per character, 0 unpaced

  std::thread thread;
  std::atomic<bool> stop{false};

  // The unit named by a key (100 * line + unit); throws std::out_of_range.
  Plc& UnitOf(int key);
  const Plc& UnitOf(int key) const;
  bool Serves(int key) const;

  void TraceLocked(char direction, std::string_view bytes, const std::string& note);
  void Serve();
  void OpenPort(Port& port);

 private:
  void ReadPort(Port& port, int64_t now);
  void HandleFrame(Port& port, const std::string& frame, bool line_error, int64_t now);
  void Execute(Port& port, int unit, const std::string& command, int64_t now);
  void SendFrame(Port& port, const OutFrame& out, int64_t at);
  void Enqueue(Port& port, const std::string& bytes, int64_t not_before);
  void Flush(Port& port, int64_t now);
  void Vanish(Port& port, int64_t now);
  int64_t NextWake(const Port& port, int64_t now) const;
};

// Shared helpers of the control language and the state file.
bool ParseNumber(const std::string& text, int base, long min, long max, long* value);
// "U" (line 0) or "L:U": a unit key; false when malformed.
bool ParseUnitKey(const std::string& text, long* key);
std::string UnitKeyText(int key);
std::string InstructionName(std::string text);
std::string TextName(std::string name);
std::string Hex4(unsigned value);
// Applies one item of state to a unit ("mode NAME", "AREA ADDR HEX...",
// "FLAG N 0|1", "SV NAME N HEX", "HSB I HEX", "ERROR HEX HEX", "MESSAGE
// TEXT"); returns "" or what is wrong. Nothing changes when it is wrong.
std::string ApplyItem(Plc& plc, const std::string& kind, std::istream& in);

}  // namespace hlsim
