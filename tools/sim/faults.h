// Fault injection: the fault kinds (one table: name, what it does, whether
// random faults may pick it, whether it is decided per command or per
// intermediate frame) and the book of armed faults.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace hlsim {

enum class FaultKind {
  NoReply,           // the command is executed, the reply never comes
  LateReply,         // the reply comes after delay_ms (0: 3000 ms)
  BadFcs,            // the reply's FCS is wrong
  LowerCaseFcs,      // the reply's FCS is in lower-case hex (valid)
  WrongUnit,         // the reply echoes another unit number
  WrongHeader,       // the reply echoes another header
  EndCode,           // the command is not executed; the reply carries end_code
  UndefinedCommand,  // the "IC" reply
  Truncated,         // half the reply, then nothing
  GarbageBefore,     // noise bytes before the reply
  GarbageAfter,      // noise bytes after the reply
  StallDelimiter,    // an intermediate frame of a command gets no CR delimiter
  LineVanish,        // the line disappears mid-reply (a pulled adapter)
};

struct FaultInfo {
  FaultKind kind;
  const char* name;    // as the control language and --help write it
  const char* effect;  // one line for help
  bool random;         // random faults (--fault-rate) may pick it: the line stays usable
  bool per_frame;      // decided at each intermediate command frame, not per command
};
extern const FaultInfo kFaultTable[13];
extern const FaultKind kAllFaultKinds[13];

const char* FaultName(FaultKind kind);
bool ParseFaultKind(std::string_view name, FaultKind* kind);
// "  no-reply         the command ..." lines for help.
std::string FaultHelp();

struct Fault {
  FaultKind kind = FaultKind::NoReply;
  std::string header;        // two letters, or empty for any command
  int count = 1;             // the next N matching commands; -1 without end
  double probability = 1.0;  // fraction of matching commands hit
  int end_code = 0x15;       // for EndCode
  int delay_ms = 0;          // for LateReply; 0 means 3000 ms
  int unit = -1;             // -1: any unit
};

// The armed faults. Not thread-safe on its own.
class FaultBook {
 public:
  void Arm(const Fault& fault);
  void Clear() { armed_.clear(); }
  const std::vector<Fault>& armed() const { return armed_; }
  // Whether a fault hits this command (per_frame false) or this
  // intermediate frame (per_frame true): the first armed fault of that sort
  // aimed at the unit and header that wins its draw; failing that, a random
  // fault at fault_rate (commands only). A hit uses up one of its count.
  bool Pick(int unit, std::string_view header, bool per_frame, double fault_rate, std::mt19937_64& random,
            Fault* picked);

 private:
  std::vector<Fault> armed_;
};

}  // namespace hlsim
