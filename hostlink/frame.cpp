// Host Link frames: FCS, sending with the delimiter handshake, receiving
// and assembling multi-frame replies.
#include <chrono>
#include <cstring>

#include "base/base.h"
#include "codec/codec.h"
#include "hostlink/hostlink.h"

namespace kiv {
namespace {

constexpr char kCr = '\r';
constexpr char kEndMark = '*';

int WriteByte(ComHandle port, char byte) {
  int32_t written = 0;
  if (ComWrite(port, &byte, 1, &written) != kComOk || written != 1) return kFailed;
  return kOk;
}

}  // namespace

uint8_t Fcs(const char* text, size_t length) {
  uint8_t fcs = 0;
  for (size_t i = 0; i < length; ++i) fcs ^= static_cast<uint8_t>(text[i]);
  return fcs;
}

int ReadByte(ComHandle port, char* byte) {
  int32_t received = 0;
  if (ComRead(port, byte, 1, &received) != kComOk || received != 1) return kFailed;
  return kOk;
}

FrameCheck CheckFrame(const char* frame, int32_t size, int32_t* text_length) {
  if (size < 1 || frame[size - 1] != kCr) return FrameCheck::kBad;
  const bool last = size >= 2 && frame[size - 2] == kEndMark;
  const int32_t trailer = last ? 4 : 3;         // FCS, ["*"], CR
  if (size < trailer) return FrameCheck::kBad;  // CR before a complete FCS
  const int32_t length = size - trailer;
  const int high = HexDigitValue(frame[length]);
  const int low = HexDigitValue(frame[length + 1]);
  if (high < 0 || low < 0) return FrameCheck::kBad;
  if (Fcs(frame, static_cast<size_t>(length)) != static_cast<uint8_t>(high * 16 + low)) return FrameCheck::kBad;
  *text_length = length;
  return last ? FrameCheck::kLast : FrameCheck::kIntermediate;
}

int32_t FrameTextLength(int32_t offset, int32_t remaining, FrameCut cut) {
  if (remaining <= kFrameTextMax) return remaining;
  int32_t end = offset + kFrameTextMax;
  // A PLC joins the frames of a write only where a word ends (Omron C-series
  // and CQM1H Host Link command references, write commands sent in several
  // frames): never split a data element.
  if (cut.element > 1 && end > cut.data_start) {
    const int32_t boundary = cut.data_start + (end - cut.data_start) / cut.element * cut.element;
    if (boundary > offset) end = boundary;
  }
  return end - offset;
}

int Send(const char* text, int32_t length, ComHandle port, FrameCut cut) {
  char frame[kFrameTextMax + 4];
  // A negative length sends an empty frame rather than reading before text.
  int32_t remaining = length < 0 ? 0 : length;
  int32_t offset = 0;
  do {
    const int32_t n = FrameTextLength(offset, remaining, cut);
    if (n > 0) std::memcpy(frame, text + offset, static_cast<size_t>(n));
    offset += n;
    remaining -= n;
    const uint8_t fcs = Fcs(frame, static_cast<size_t>(n));
    int32_t size = n;
    WriteHex(frame + size, fcs, 2);
    size += 2;
    if (remaining == 0) frame[size++] = kEndMark;
    frame[size++] = kCr;

    int32_t written = 0;
    if (ComWrite(port, frame, size, &written) != kComOk || written != size) return kFailed;

    if (remaining > 0) {
      char delimiter = 0;
      if (ReadByte(port, &delimiter) != kOk) {
        err(kTrace, "DUVAD> Send() Error reading delimiter");
        return kFailed;
      }
      if (delimiter != kCr) {
        err(kTrace, "DUVAD> Send() Error read '%c' i.s.o. CR delimiter", delimiter);
        return kFailed;
      }
    }
  } while (remaining > 0);
  return kOk;
}

ReceptionBound BoundOfReception(const ChannelContext& channel, int32_t capacity) {
  const LineSettings& line = channel.port_config.line;
  // Start bit, data bits, parity, stop bits, in tenths of a bit so that one
  // and a half stop bits count as such.
  const int64_t data = (line.data_bits & 0xFF) >= 5 && (line.data_bits & 0xFF) <= 8 ? (line.data_bits & 0xFF) : 8;
  const int64_t stop = (line.stop_bits & 0xFF) == 2 ? 20 : (line.stop_bits & 0xFF) == 1 ? 15 : 10;
  const int64_t tenths_per_character = 10 + 10 * data + ((line.parity & 0xFF) != 0 ? 10 : 0) + stop;
  const int64_t baud = line.baud_rate >= 50 ? line.baud_rate : 50;  // the slowest rate a port takes
  const int32_t text = capacity > 4 ? capacity - 4 : 0;             // less the last frame's FCS, "*", CR
  const int32_t frames = text / kLeastFrameText;
  // Each intermediate frame's FCS and CR are overwritten in the buffer but
  // still take their time on the line.
  const int64_t characters = int64_t(capacity > 0 ? capacity : 0) + 3 * int64_t(frames);
  const int64_t line_ms = (characters * tenths_per_character * 1000 + 10 * baud - 1) / (10 * baud);
  const int64_t timeout_ms = channel.reply_timeout > 0 ? int64_t(channel.reply_timeout) * 10 : kComDefaultTimeoutMs;
  const int32_t read_timeout_ms = timeout_ms > 0x7FFFFFF0 ? 0x7FFFFFF0 : int32_t(timeout_ms);
  return {line_ms, read_timeout_ms, frames};
}

namespace {

// Ends the waits of one reception at its deadline: the line's time for a
// full buffer plus one reply timeout for the first frame, and one more for
// each frame after a delimiter. The port's read timeout is shortened for a
// last stretch shorter than it, and put back at the end.
class ReceptionClock {
 public:
  ReceptionClock(ComHandle port, const ReceptionBound* bound) : port_(port), bound_(bound) {
    if (bound_) deadline_ = Clock::now() + std::chrono::milliseconds(bound_->line_ms + bound_->read_timeout_ms);
  }
  ~ReceptionClock() {
    if (shortened_) (void)ComSetReadTimeout(port_, saved_units_);
  }
  ReceptionClock(const ReceptionClock&) = delete;
  ReceptionClock& operator=(const ReceptionClock&) = delete;

  // A delimiter went out: the next frame has one more reply timeout. False
  // when the peer has sent more intermediate frames than a real PLC would.
  bool NextFrame() {
    if (!bound_) return true;
    if (++intermediate_frames_ > bound_->max_intermediate_frames) return false;
    deadline_ += std::chrono::milliseconds(bound_->read_timeout_ms);
    return true;
  }

  // False once the time is up; before that, no wait may pass the deadline.
  bool BeforeRead() {
    if (!bound_) return true;
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left <= 0) return false;
    if (left < bound_->read_timeout_ms) {
      // The port counts in units of 10 ms; 0 would mean its default.
      const int32_t units = int32_t((left + 9) / 10);
      const int32_t previous = ComSetReadTimeout(port_, units);
      if (!shortened_) saved_units_ = previous;
      shortened_ = true;
    } else if (shortened_) {
      // The deadline moved on after a delimiter: the whole wait again.
      (void)ComSetReadTimeout(port_, saved_units_);
      shortened_ = false;
    }
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  ComHandle port_;
  const ReceptionBound* bound_;
  Clock::time_point deadline_{};
  int32_t intermediate_frames_ = 0;
  bool shortened_ = false;
  int32_t saved_units_ = 0;
};

}  // namespace

int Receive(char* buffer, int32_t capacity, int32_t* length, ComHandle port, const ReceptionBound* bound) {
  ReceptionClock clock(port, bound);
  int32_t position = 0;
  for (;;) {
    const int32_t frame_start = position;
    // One byte per read, so nothing beyond the frame's CR is consumed.
    do {
      if (position >= capacity) return kFailed;  // the reply does not fit
      if (!clock.BeforeRead()) return kFailed;   // the peer keeps the line busy
      if (ReadByte(port, &buffer[position]) != kOk) return kFailed;
      ++position;
    } while (buffer[position - 1] != kCr);

    int32_t text_length = 0;
    const FrameCheck check = CheckFrame(buffer + frame_start, position - frame_start, &text_length);
    if (check == FrameCheck::kBad) return kFailed;
    const int32_t text_end = frame_start + text_length;

    if (check == FrameCheck::kLast) {
      *length = text_end;
      return kOk;
    }
    // A PLC fills every frame but the last: an empty one, or more of them
    // than the buffer needs, comes from something else.
    if (bound != nullptr && text_length == 0) return kFailed;
    if (!clock.NextFrame()) return kFailed;
    // Ask for the next frame; a failed write shows as a timeout below.
    (void)WriteByte(port, kCr);
    position = text_end;  // the next frame's text goes over this FCS
  }
}

}  // namespace kiv
