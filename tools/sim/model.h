// PLC models the simulator can be: area sizes, frame figures and the
// commands each one knows, one row per model. Adding a model is adding a row
// to kModels in model.cpp.
#pragma once

#include <string>
#include <string_view>

namespace hlsim {

// Word areas: data memory, I/O and internal relays, holding, link and
// auxiliary relays, timer/counter present values.
enum class Area { DM, IR, HR, LR, AR, TC };
constexpr int kAreaCount = 6;

// One memory area of a model. Words [hole_from, hole_to) do not exist;
// when hole_reads_zero is set a read there answers 0000 without an error
// (and a write is refused), otherwise both are refused with end code 15.
struct AreaLimits {
  int size = 0;
  int hole_from = 0;
  int hole_to = 0;
  bool hole_reads_zero = false;
  bool Exists(int address) const {
    return address >= 0 && address < size && !(address >= hole_from && address < hole_to);
  }
};

struct Model {
  const char* name;              // the --model value
  const char* description;       // which PLCs the row stands for
  const char* source;            // the manual and section the figures come from
  AreaLimits areas[kAreaCount];  // indexed by Area
  // Words an IR/SR write may change: a write starting below this stops
  // there and still answers 00; one starting at or above it up to the end
  // of the area changes nothing and answers 00. size of IR: no such words.
  int ir_write_end;
  int timers;                    // timer/counter numbers 0 .. timers-1 (flags, set values)
  bool count_zero_reads_all_dm;  // RD with count 0000 reads the whole DM area
  int words_first_frame;         // read replies: words in the first frame
  int words_later_frame;         // and in each later one
  int flags_first_frame;         // RG replies: flags in the first frame
  int flags_later_frame;         // and in each later one
  int test_text_max;             // TS: longest text echoed
  // MS: the status word's low byte: bit 7 program area writable (0 when
  // write-protected), bits 6-4 the program area size, bits 3-0 as the
  // manual prints them. The high byte is the mode (bits 9-8).
  unsigned status_low_byte;
  const char* commands;  // the headers this model answers; others get IC
  const AreaLimits& Limits(Area area) const { return areas[static_cast<int>(area)]; }
  bool Knows(std::string_view header) const;
};

// The model used when none is named.
extern const char* const kDefaultModel;
// nullptr for an unknown name.
const Model* FindModel(std::string_view name);
const Model& DefaultModel();
// "c200hs cqm1h cpm1a" and one line per model for --help.
std::string ModelNames();
std::string ModelTable();

}  // namespace hlsim
