// The scan planner: which transactions a line's scan makes.
//
// Plain words and bits of one unit, one word area and one scan period are
// read in block reads wherever one read of the span costs less wire time
// than separate reads; the cost of a read comes from the Host Link frame
// sizes and the line's character time, frame gap and PLC turnaround. Every
// other tag (floats, longs, strings, flags, set values, status) is read
// through its own gate, so that the driver decodes it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "area.h"
#include "gate_value.h"
#include "kivhnom/kivhnom.h"
#include "serial_line.h"

namespace gw {

// The largest word count of one read transaction the driver accepts.
inline constexpr int kMaxReadWords = hltools::kMaxReadWords;

struct LineTiming {
  hltools::SerialLine line;
  int frame_gap_ms = 0;
  int turnaround_ms = 2;
};

// Seconds on the wire for one read of `words` consecutive words: command,
// reply frames (30 words in the first, 31 in each further one), the host's
// delimiter for each further frame, a frame gap before each transmission
// and a PLC turnaround for each frame.
double ReadCost(const LineTiming& timing, int words);
double CharTime(const hltools::SerialLine& line);

// One tag as the planner sees it.
struct ScanTag {
  size_t tag_id = 0;  // the tag's id in the tag store
  int unit = 0;
  PlcAddress address{};
  int32_t gate_type = 0;
  int count = 1;
  int period_ms = 1000;
  std::string text;       // address text, for the printed plan
  bool writable = false;  // the configuration lets clients write it by name
};

// Plain words and bits, which a block of words carries: area and span.
std::optional<Area> WordTagArea(const ScanTag& tag);
int WordTagSpan(const ScanTag& tag);

struct ScanBlock {
  int unit = 0;
  int period_ms = 1000;
  bool words = true;  // a block of words; otherwise one tag through its gate
  Area area = Area::DM;
  int first = 0;
  int count = 1;
  std::vector<size_t> tags;  // indices into the planned ScanTag vector
  double cost_s = 0;
};

// The least-cost plan under ReadCost (exact for each unit, area and
// period: the best split of the sorted tags into consecutive blocks).
std::vector<ScanBlock> PlanScan(const LineTiming& timing, const std::vector<ScanTag>& tags);
// One read per tag, for comparison.
std::vector<ScanBlock> PlanOnePerTag(const LineTiming& timing, const std::vector<ScanTag>& tags);
double PlanCost(const std::vector<ScanBlock>& plan);

}  // namespace gw
