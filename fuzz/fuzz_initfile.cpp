// Initialisation file text of any content, judged line by line by the pure
// line parser, without files: lines end at LF and come in pieces of at most
// 255 characters, as the file reader hands them over. (Reading the file
// itself is covered by the channel tests.)
#include <cstring>

#include "channel/channel.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kPieceMax = 255;
  char line[kPieceMax + 2];
  size_t length = 0;
  auto judge = [&](bool line_end) {
    if (line_end) line[length++] = '\n';
    line[length] = '\0';
    const kiv::InitLine parsed = kiv::ParseInitLine(line);
    // A unit indexes float_format: it must stay inside it.
    if ((parsed.kind == kiv::InitLine::kBcd || parsed.kind == kiv::InitLine::kIeee) && parsed.value >= KIV_PLC_COUNT)
      __builtin_trap();
    if (parsed.kind == kiv::InitLine::kEmpty && std::strcmp(line, "\n") != 0) __builtin_trap();
    length = 0;
  };
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\n') {
      judge(true);
    } else {
      if (length == kPieceMax) judge(false);
      line[length++] = c;
    }
  }
  if (length > 0) judge(false);
  return 0;
}
