// The per-channel initialisation file: float format per PLC and the frame
// gap. The lines are matched by hand rather than with sscanf, whose %u
// takes a sign and wraps on overflow; here a signed or oversized number
// makes the line illegal and changes nothing.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/base.h"
#include "channel/channel.h"

namespace kiv {

namespace {

// White space as the C locale knows it.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char* SkipBlanks(const char* at) {
  while (IsBlank(*at)) ++at;
  return at;
}

// The keyword, exact and upper case, at the very start of the line.
const char* AfterKeyword(const char* line, const char* keyword) {
  const size_t length = std::strlen(keyword);
  return std::strncmp(line, keyword, length) == 0 ? line + length : nullptr;
}

// "BCD 5", "IEEE07": the keyword, any blanks (also none) and a number of
// which at most two digits count; whatever follows is ignored.
bool MatchPlcLine(const char* line, const char* keyword, unsigned* plc) {
  const char* at = AfterKeyword(line, keyword);
  if (at == nullptr) return false;
  at = SkipBlanks(at);
  if (!IsDigit(at[0])) return false;
  unsigned value = static_cast<unsigned>(at[0] - '0');
  if (IsDigit(at[1])) value = value * 10 + static_cast<unsigned>(at[1] - '0');
  *plc = value;
  return true;
}

// "IFG = 20": the keyword, blanks, "=", blanks and a decimal number of any
// length that fits 32 bits unsigned; whatever follows is ignored.
bool MatchGapLine(const char* line, uint32_t* gap) {
  const char* at = AfterKeyword(line, "IFG");
  if (at == nullptr) return false;
  at = SkipBlanks(at);
  if (*at != '=') return false;
  at = SkipBlanks(at + 1);
  if (!IsDigit(*at)) return false;
  uint64_t value = 0;
  for (; IsDigit(*at); ++at) {
    value = value * 10 + static_cast<uint64_t>(*at - '0');
    if (value > UINT32_MAX) return false;
  }
  *gap = static_cast<uint32_t>(value);
  return true;
}

constexpr int kNameSize = 16;
constexpr size_t kPieceMax = 255;
// Far more than a real file needs (a line per PLC and a gap); what lies
// beyond is not read, so no file, however it grows, can hold the start for
// long.
constexpr size_t kFileMax = size_t{8} * 1024 * 1024;

// Opens one formatted name; -1 when it did not fit the buffer (a cut name
// would be some other file), does not open, or is no regular file: a FIFO
// would block the start, a device (also behind a link) may never end, and
// a directory is no file. Each of those counts as not found.
int TryOpen(const char* name, int length) {
  if (length < 0 || length >= kNameSize) return -1;
  const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

// Cuts the file's bytes into the lines that are judged: a line ends with
// LF, and CR LF counts as LF also where it meets the 255-character limit;
// a longer line goes in pieces of 255 characters, its end with the last.
class Pieces {
 public:
  Pieces(ChannelContext& channel, const char* name) : channel_(channel), name_(name) {}

  void Take(char c) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (c == '\n') {
        Judge(true);
        return;
      }
      Append('\r');  // a CR alone is an ordinary character
    }
    if (c == '\r') {
      pending_cr_ = true;
    } else if (c == '\n') {
      Judge(true);
    } else {
      Append(c);
    }
  }

  // The end of the file: a last line without its end is judged as well.
  void Finish() {
    if (pending_cr_) Append('\r');
    pending_cr_ = false;
    if (length_ > 0) Judge(false);
  }

 private:
  void Append(char c) {
    if (length_ == kPieceMax) Judge(false);  // a full piece without its end
    piece_[length_++] = c;
  }

  void Judge(bool line_end) {
    char line[kPieceMax + 2];
    std::memcpy(line, piece_, length_);
    size_t end = length_;
    if (line_end) line[end++] = '\n';
    line[end] = '\0';
    length_ = 0;
    ++number_;

    const InitLine parsed = ParseInitLine(line);
    switch (parsed.kind) {
      case InitLine::kBcd:
        err(kTrace, "DUVAD> ReadInitFile()  plc %u uses BCD floats", parsed.value);
        channel_.float_format[parsed.value] = KIV_FLOAT_BCD;
        break;
      case InitLine::kIeee:
        err(kTrace, "DUVAD> ReadInitFile()  plc %u uses IEEE floats", parsed.value);
        channel_.float_format[parsed.value] = KIV_FLOAT_IEEE;
        break;
      case InitLine::kGap:
        err(kTrace, "DUVAD> ReadInitFile()  IFG= %u", parsed.value);
        channel_.frame_gap_ms = parsed.value;
        break;
      case InitLine::kIllegal: err(kNotice, "DUVAD> ReadIntFile() illegal line %u in '%s'", number_, name_); break;
      case InitLine::kEmpty: break;
    }
  }

  ChannelContext& channel_;
  const char* name_;
  char piece_[kPieceMax] = {};
  size_t length_ = 0;
  bool pending_cr_ = false;
  uint32_t number_ = 0;
};

}  // namespace

InitLine ParseInitLine(const char* line) {
  unsigned plc = 0;
  uint32_t gap = 0;
  if (MatchPlcLine(line, "BCD", &plc)) return {InitLine::kBcd, plc};
  if (MatchPlcLine(line, "IEEE", &plc)) return {InitLine::kIeee, plc};
  if (MatchGapLine(line, &gap)) return {InitLine::kGap, gap};
  if (line[0] == '\n') return {InitLine::kEmpty, 0};
  return {InitLine::kIllegal, 0};
}

int OpenInitFile(const char* base, char name[16], uint32_t channel) {
  // Each name is formatted before it is tried: TryOpen reads the buffer.
  int length = std::snprintf(name, kNameSize, "%s%02u.INT", base, channel);
  int fd = TryOpen(name, length);
  if (fd >= 0) return fd;
  length = std::snprintf(name, kNameSize, "%s%01u.INT", base, channel);
  fd = TryOpen(name, length);
  if (fd >= 0) return fd;
  length = std::snprintf(name, kNameSize, "%s.INT", base);
  return TryOpen(name, length);
}

void ReadInitFile(KivRequest* request) {
  ChannelContext& channel = ChannelOf(request);
  char name[kNameSize];
  const int fd = OpenInitFile("DUVAD", name, request->channel);
  if (fd < 0) {
    err(kTrace, "DUVAD> ColdStart() Warning, no initfile found");
    return;
  }

  Pieces pieces(channel, name);
  char chunk[4096];
  size_t total = 0;
  bool cut = false;
  for (;;) {
    const size_t want = total < kFileMax ? std::min(sizeof chunk, kFileMax - total) : 1;
    const ssize_t got = read(fd, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end, or a read error, which counts as the end
    if (total == kFileMax) {
      cut = true;
      break;
    }
    for (ssize_t i = 0; i < got; ++i) pieces.Take(chunk[i]);
    total += size_t(got);
  }
  close(fd);
  if (cut) {
    // A line cut at the limit is not judged: half a number would apply.
    err(kTrace, "DUVAD> ReadInitFile() '%s' is longer than %u bytes, the rest is ignored", name, unsigned(kFileMax));
  } else {
    pieces.Finish();
  }
}

}  // namespace kiv
