// The gateway's log: one line per event on stderr, "LEVEL component: text",
// without a timestamp when stderr goes to the journal (it adds its own), and
// with the <N> syslog priority prefix there so that levels survive.
#pragma once

namespace gw {

enum class LogLevel { Error = 3, Warning = 4, Notice = 5, Info = 6, Debug = 7 };

void SetLogVerbose(bool verbose);
void Log(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace gw
