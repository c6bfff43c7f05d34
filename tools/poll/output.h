// hostlink-poll's output formats. Every format gets the same records: one
// per element, with its own address, the unit, the result, the value and
// the reason of a failure.
//   plain: "ADDRESS = value" per element, for people (hexadecimal beside
//          words, quoted strings, the mode of a status word, the reason of
//          a failure); on a terminal with -l a live display redrawn in place
//   csv:   time,address,unit,result,value,error (RFC 4180 quoting)
//   json:  one object per line and element, always the same fields:
//          {"time","address","unit","result","value","error"}
// Results are "ok", "refused" or "failed". A float that is not finite is
// NaN, Infinity or -Infinity in plain and CSV, null in JSON (which has no
// such numbers).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gate.h"

namespace hlpoll {

enum class Format { Plain, Csv, Json };

struct Record {
  std::string time;     // ISO 8601 with the UTC offset
  std::string address;  // the element's own address
  int unit = 0;
  int32_t result = KIV_OK;
  Value value;          // when result is KIV_OK
  std::string error;    // the driver's reason when it is not
  bool status = false;  // a status word: plain shows the mode
  bool word = false;    // a 16-bit word: plain shows hexadecimal beside it
};

const char* ResultName(int32_t result);  // ok, refused, failed

// What the live display's header shows.
struct PollInfo {
  std::string port;  // as the user named it
  std::string line;  // "9600 7E2"
  int timeout_ms = 0;
  int interval_ms = 0;
  std::string units;      // "00" or "00, 05"
  long long number = 0;   // polls so far, this one included
  std::string time;       // of this poll, time of day
  bool stopping = false;  // a stop was asked for: its message stands below the display
};

class Output {
 public:
  virtual ~Output() = default;
  virtual void Poll(const std::vector<Record>& records, const PollInfo& info) = 0;
  // Leaves the screen clean after the last poll (the live display).
  virtual void Finish() {}
};

// live: redraw in place (plain on a terminal with -l).
std::unique_ptr<Output> MakeOutput(Format format, bool live);

// A record's value as a format shows it (for tests of the formats and for
// the write report).
std::string PlainValue(const Record& record);

}  // namespace hlpoll
