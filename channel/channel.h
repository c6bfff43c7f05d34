// channel: the channel block's life (ColdStart, WarmStart, CloseCom,
// EndKiv), the initialisation file, and the port management operations
// (ReOpenCom, ChangeKivParams, GetKivInfo).
#pragma once

#include <cstdint>
#include <cstdio>

#include "kivhnom/kivhnom.h"
#include "serial/serial.h"

namespace kiv {

int32_t ColdStart(KivRequest* request);        // 1
int32_t WarmStart(KivRequest* request);        // 2
int32_t EndKiv(KivRequest* request);           // 11
int32_t CloseCom(KivRequest* request);         // 12
int32_t ReOpenCom(KivRequest* request);        // 13
int32_t GetKivInfo(KivRequest* request);       // 14
int32_t ChangeKivParams(KivRequest* request);  // 15

// "NULLDEV" or "NUL", the whole name, case-sensitive.
bool IsNoCommunication(const char* port_name);

// True when a host's 12-byte port-name field holds its terminating NUL. A
// field that uses all 12 bytes is refused, never shortened: its first 11
// characters may name another line's device.
bool PortNameFits(const char (&field)[KIV_PORT_NAME_SIZE]);

// Copies a port-name field that PortNameFits: the name, terminated, the
// rest zeroed. Never reads past the field.
void CopyPortName(char (&to)[KIV_PORT_NAME_SIZE], const char (&from)[KIV_PORT_NAME_SIZE]);

// A port-name field as a string that always ends: its bytes up to the
// first NUL or all 12 of them, then a NUL.
struct PrintableName {
  char text[KIV_PORT_NAME_SIZE + 1];
};
PrintableName PrintablePortName(const char (&field)[KIV_PORT_NAME_SIZE]);

// Logs the refusal of a port-name field without its NUL for `function`.
void RefusePortName(const char* function, const char (&field)[KIV_PORT_NAME_SIZE]);

// The line of every open that fails, a refused name included.
void LogOpenComFailed();

// Opens and configures a port, logging the outcome; kNoPort on failure
// (also for a name field without its NUL).
ComHandle OpenCom(const PortConfig& config);

// Tries "%s%02u.INT", "%s%01u.INT", "%s.INT"; name receives the name
// tried last (16 characters). The descriptor of the first that opens as a
// regular file, or -1.
int OpenInitFile(const char* base, char name[16], uint32_t channel);
void ReadInitFile(KivRequest* request);

// What one line of the initialisation file sets, judged from its text
// alone (pure: nothing is logged or changed). `line` is NUL-terminated and
// ends with "\n" when the line ended there; a line longer than 255
// characters comes in pieces, each judged on its own.
//   "BCD 5", "IEEE07"  unit (at most two digits count) -> kBcd, kIeee
//   "IFG = 20"         frame gap in ms, up to 32 bits  -> kGap
//   "\n"               an empty line                   -> kEmpty
//   anything else, also a signed or oversized number   -> kIllegal
struct InitLine {
  enum Kind { kEmpty, kBcd, kIeee, kGap, kIllegal } kind;
  uint32_t value;  // the unit (0..99) for kBcd and kIeee, the gap for kGap
};
InitLine ParseInitLine(const char* line);

}  // namespace kiv
