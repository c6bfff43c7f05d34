// Clocks of the tools: a monotonic clock for intervals and timeouts, and
// wall-clock stamps for people (time of day) and for logs (ISO 8601).
#pragma once
#include <cstdint>
#include <string>

namespace hltools {

// Milliseconds of CLOCK_MONOTONIC: for intervals, never for stamps.
int64_t MonotonicMs();

// Local time of day, HH:MM:SS.mmm: for trace and log lines on a terminal.
std::string TimeOfDay();

// ISO 8601 date and time with milliseconds and the UTC offset,
// 2026-12-12T17:39:21.123+01:00 (local) or 2026-12-12T16:39:21.123Z (utc),
// so that a log read elsewhere or across a clock change stays unambiguous.
std::string IsoTimestamp(bool utc = false);

}  // namespace hltools
