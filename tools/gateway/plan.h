// The scan planner: which transactions a line's scan makes, and how often.
//
// The rule: a word is read once, by a read that runs at the shortest period
// among the tags it serves (a slow tag may be read more often than asked,
// never less), and the reads are chosen to keep the line's load (wire time
// per second) least.
//
// What a block read carries: the plain words and bits of a word area, and
// the floats, longs, long BCD values and even-length strings that lie in
// one (decoded from the block's words by the driver's codec, see
// word_values.h); the completion flags of a unit (one TC status read for
// them all where that is cheapest). Everything else (set values, status,
// error information, odd-length strings, the DM buffer) is read through
// its own gate, so that the driver decodes it.
//
// The input is a plain list of entries: configured tags, and any other
// word span that should be kept fresh at a period.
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

// The largest word count of one read transaction the driver accepts, and
// the largest data field of one read's reply (words take four characters,
// completion flags one).
inline constexpr int kMaxReadWords = hltools::kMaxReadWords;
inline constexpr int kMaxReadChars = KIV_FRAME_SIZE - 7 - 4;

struct LineTiming {
  hltools::SerialLine line;
  int frame_gap_ms = 0;
  int turnaround_ms = 2;
};

// Seconds on the wire for one read whose reply carries `data_chars`
// characters of data: command, reply frames (120 data characters in the
// first, 124 in each further one), the host's delimiter for each further
// frame, a frame gap before each transmission and a PLC turnaround for
// each frame.
double ReadCostChars(const LineTiming& timing, int data_chars);
// The same for `words` consecutive words.
double ReadCost(const LineTiming& timing, int words);
double CharTime(const hltools::SerialLine& line);

// One entry as the planner sees it.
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

// Plain words and bits (the gateway's own word cache encodes them): area.
std::optional<Area> WordTagArea(const ScanTag& tag);
int WordTagSpan(const ScanTag& tag);

// How a read is made.
enum class ReadKind {
  Words,  // a block of words of one area
  Flags,  // completion flags of one unit, one TC status read
  Gate,   // one tag through its own gate
};

// Where a tag lies for a block read: words of an area, or completion flags
// (first and count in flags); nullopt when only its own gate reads it.
struct BlockSpan {
  ReadKind kind = ReadKind::Words;
  Area area = Area::DM;
  int first = 0;
  int count = 0;
};
std::optional<BlockSpan> BlockSpanOf(const ScanTag& tag);
// The characters of data one read of the tag alone brings (for the
// transfer limit), whatever way it is read.
long TagReadChars(const ScanTag& tag);
// Whether one transaction can read the tag.
bool FitsOneRead(const ScanTag& tag);

struct ScanBlock {
  int unit = 0;
  int period_ms = 1000;  // the shortest period among its tags
  ReadKind kind = ReadKind::Words;
  Area area = Area::DM;      // Words only
  int first = 0;             // Words: word, Flags: flag number, Gate: the tag's offset
  int count = 1;             // words, flags, or the tag's count
  std::vector<size_t> tags;  // indices into the planned ScanTag vector
  double cost_s = 0;         // wire time of one read
};

// The plan of least load under ReadCostChars: exact for the rule above
// (each unit and area's tags, in address order, split into consecutive
// runs; a run's cost its read's wire time over its shortest period).
std::vector<ScanBlock> PlanScan(const LineTiming& timing, const std::vector<ScanTag>& tags);
// One read per tag at its own period, for comparison.
std::vector<ScanBlock> PlanOnePerTag(const LineTiming& timing, const std::vector<ScanTag>& tags);
// Wire time of one read of every block.
double PlanCost(const std::vector<ScanBlock>& plan);
// The line's load: wire time per second of the scans (1.0: the line never
// rests; above it the periods cannot be kept).
double PlanLoad(const std::vector<ScanBlock>& plan);
// The longest single read of the plan (seconds): the step a client's read
// may find under way.
double LongestRead(const std::vector<ScanBlock>& plan);

}  // namespace gw
