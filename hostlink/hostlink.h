// hostlink: Host Link frames on the line, the abort and the preparation of
// every transaction attempt.
//
// Knows nothing of headers, units or end codes: the callers build the whole
// command text from "@" on and read the reply text by position. Results are
// 0 (done) or 2 (communication failure).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kivhnom/kivhnom.h"
#include "serial/serial.h"

namespace kiv {

// Text characters of one sent frame (124 + FCS + "*" + CR = 128).
inline constexpr int32_t kFrameTextMax = 124;

// Exclusive OR of the text characters of one frame.
uint8_t Fcs(const char* text, size_t length);

// One received frame judged from its bytes alone: `size` bytes from its
// first text character through its CR. The last frame of a reply ends
// FCS "*" CR, an intermediate one FCS CR; the FCS is two hex digits of
// either case. On kLast and kIntermediate, *text_length is the length of
// the text before the FCS; on kBad (no CR at the end, CR before a complete
// FCS, an FCS that is not hex or does not match) nothing is written.
enum class FrameCheck { kLast, kIntermediate, kBad };
FrameCheck CheckFrame(const char* frame, int32_t size, int32_t* text_length);

// Where a multi-frame command may be cut: behind its header, only where a
// data element ends. The data begins at data_start and is a run of
// elements of `element` characters (the last may be shorter). The default
// cuts anywhere, which is what a single-frame command needs.
struct FrameCut {
  int32_t data_start = 0;
  int32_t element = 1;
};

// Text characters of the frame that begins `offset` characters into a
// command with `remaining` characters still to go: all of them when they
// fit one frame, else at most kFrameTextMax, moved back to the last element
// boundary. Never 0 while something remains.
int32_t FrameTextLength(int32_t offset, int32_t remaining, FrameCut cut);

// Sends a command text as frames cut by `cut`, with the CR delimiter
// handshake between them. 0 when every frame went out and every delimiter
// came back.
int Send(const char* text, int32_t length, ComHandle port, FrameCut cut = {});

// Intermediate reply frames a real PLC sends are full: 124 or more text
// characters (30 words after the header in the first frame of a word read,
// 31 words or 124 flags in each later one, in the C-mode command
// references). Half of that is the least a reply frame is allowed on
// average, so a peer that dribbles short frames runs out of frames long
// before it could hold a caller for long.
inline constexpr int32_t kLeastFrameText = 62;

// The limits of one reception. Every frame may take one reply timeout to
// start (a PLC answers each delimiter at its next scan) and its characters'
// time at the line's speed; a peer that keeps answering cannot go past
// line_ms plus (max_intermediate_frames + 1) reply timeouts in all.
struct ReceptionBound {
  int64_t line_ms;                  // a full buffer and every frame's FCS and CR at the line's speed
  int32_t read_timeout_ms;          // the port's read timeout the callers have set: one reply timeout
  int32_t max_intermediate_frames;  // frames ending CR alone that a full buffer needs at kLeastFrameText
};

// The longest one reception may last: the line's time and one reply
// timeout for each frame, the last one included.
inline int64_t TotalMs(const ReceptionBound& bound) {
  return bound.line_ms + int64_t(bound.max_intermediate_frames + 1) * bound.read_timeout_ms;
}

// The bound of one reply of at most `capacity` characters on the channel's
// line (see ReceptionBound).
ReceptionBound BoundOfReception(const ChannelContext& channel, int32_t capacity);

// Receives a reply of one or more frames into buffer (capacity characters),
// each frame's text stored over the previous frame's FCS. Checks every FCS
// and answers each intermediate frame with CR. On 0, *length is the reply
// text length (without the last FCS, "*" and CR). A reply that does not fit
// fails with 2, and nothing is written past the buffer. With a bound, what
// no PLC sends fails with 2 as soon as it shows: an intermediate frame
// without text, or more intermediate frames than the bound allows; and the
// reply must be complete by line_ms plus one reply timeout per frame
// received so far (the waits are shortened to end there, and the port's
// read timeout is put back afterwards).
int Receive(char* buffer, int32_t capacity, int32_t* length, ComHandle port, const ReceptionBound* bound = nullptr);

// One byte from the port within its read timeout: 0, or 2 on a timeout or
// a failure.
int ReadByte(ComHandle port, char* byte);

// Sends "@" unit "XZ" after the frame gap, then waits 100 ms and flushes
// the input. Always 1.
int SendAbort(ChannelContext& channel, uint32_t unit);

// What begins every read and write attempt: the channel's reply timeout
// on the port, an input flush, then the frame gap. Shared so the two
// transactions cannot drift apart.
void PrepareAttempt(ChannelContext& channel);

}  // namespace kiv
