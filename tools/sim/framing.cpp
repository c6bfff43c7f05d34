// Frame assembly. The rules and where they come from:
// - A frame on its own is at most 131 characters with its terminator; each
//   frame of a multi-frame transfer at most 128 with its delimiter; longer
//   gets end code 18 (A8 for a later frame). (CQM1H Programming Manual,
//   6-3 Command/Response formats; C200HX/HG/HE Operation Manual, 10-3 end
//   codes of each write command.)
// - An FCS error gets 13 (A3 for a later frame). (Same sections.)
// - Only write commands may be divided; the first frame must hold the first
//   word of data, and frames must divide where a word ends: "the first word
//   of write data isn't in the first frame" gives 14 (C200HX/HG/HE Operation
//   Manual, 10-3-14 and 10-3-15 WH/WJ end codes); "divide the command when
//   writing more than 30 words" (CQM1H Programming Manual, 6-5-9 WR). A
//   frame that splits a word is refused with 14, or A4 ("aborted due to
//   format error in transmit data") when it is a later frame; nothing is
//   written.
// - While a multi-frame reply waits for the host's CR, INITIALIZE and ABORT
//   end it; any other command is treated as the delimiter (C200HX/HG/HE
//   Operation Manual, 10-3-36 QQ: "If other commands are sent, they will be
//   treated the same as delimiters").
// - No answer to a frame for another unit, one with a line error, or one too
//   short to parse (CQM1H Programming Manual, 6-3).
#include "framing.h"

#include <cstdio>

namespace hlsim {
namespace {

constexpr size_t kMaxFrame = 131;      // a frame on its own, terminator included
constexpr size_t kMaxPartFrame = 128;  // a frame of a multi-frame transfer, delimiter included
// No write command can be longer than one filling the largest area; a
// transfer growing beyond that is cut off instead of growing without end.
constexpr size_t kMaxCommand = 9 + 4 * 10000;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Characters per element of a command's data when it may come in several
// frames (0: the command is sent in one frame only).
size_t ElementSize(std::string_view header) {
  if (header == "WR" || header == "WL" || header == "WH" || header == "WC" || header == "WD" || header == "WJ")
    return 4;
  if (header == "WG") return 1;  // one character per flag
  return 0;
}

bool EndsWith(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

uint8_t Fcs(std::string_view text) {
  uint8_t fcs = 0;
  for (char c : text) fcs ^= uint8_t(c);
  return fcs;
}

std::string FinalFrame(std::string_view text) {
  char tail[8];
  (void)std::snprintf(tail, sizeof tail, "%02X*\r", Fcs(text));
  return std::string(text) + tail;
}

std::vector<OutFrame> SplitReply(const std::string& reply, const Model& model) {
  std::vector<OutFrame> frames;
  const std::string header = reply.size() >= 5 ? reply.substr(3, 2) : "";
  size_t first = 127, later = 124;  // the frame limits less FCS and terminator
  if (header == "RG") {
    first = 7 + size_t(model.flags_first_frame);
    later = size_t(model.flags_later_frame);
  } else if (header.size() == 2 && header[0] == 'R' && header != "R#") {
    first = 7 + 4 * size_t(model.words_first_frame);
    later = 4 * size_t(model.words_later_frame);
  }
  size_t at = std::min(first, reply.size());
  frames.push_back({reply.substr(0, at), false});
  while (at < reply.size()) {
    const size_t n = std::min(later, reply.size() - at);
    frames.push_back({reply.substr(at, n), false});
    at += n;
  }
  frames.back().last = true;
  return frames;
}

void Assembler::Reset() {
  state_ = State::Idle;
  command_.clear();
  pending_.clear();
  next_ = 0;
  unit_ = -1;
}

Step Assembler::Receive(std::string_view frame, bool line_error) {
  Step step;
  if (EndsWith(frame, "**\r")) {  // INITIALIZE: no unit, no FCS, no answer
    Reset();
    step.kind = Step::Initialize;
    step.note = "initialize";
    return step;
  }
  if (line_error) {  // a damaged frame is not seen at all
    step.note = "line error (parity or framing), no answer";
    return step;
  }
  switch (state_) {
    case State::Replying: return WhileReplying(frame);
    case State::Receiving:
      // A frame starting with "@" is a new command: the transfer is dropped.
      if (!frame.empty() && frame[0] == '@') {
        Reset();
        return First(frame);
      }
      return Later(frame);
    case State::Idle: break;
  }
  return First(frame);
}

Step Assembler::First(std::string_view frame) {
  Step step;
  const size_t at = frame.find('@');
  if (at == std::string_view::npos) {
    step.note = "noise";
    return step;
  }
  frame.remove_prefix(at);
  const bool last = EndsWith(frame, "*\r");
  const size_t trailer = last ? 4 : 3;
  if (frame.size() < 5 + trailer) {
    step.note = "too short, no answer";
    return step;
  }
  const char u0 = frame[1], u1 = frame[2];
  if (u0 < '0' || u0 > '9' || u1 < '0' || u1 > '9') {
    step.note = "no unit number";
    return step;
  }
  const int unit = (u0 - '0') * 10 + (u1 - '0');
  if (!unit_model_(unit)) {
    step.note = "not our unit";
    return step;
  }
  step.unit = unit;
  const std::string_view text = frame.substr(0, frame.size() - trailer);
  const std::string echo(text.substr(0, 5));
  const std::string_view header = text.substr(3, 2);
  step.kind = Step::Refuse;
  if (frame.size() > (last ? kMaxFrame : kMaxPartFrame)) {
    step.text = echo + "18";
    step.note = "frame too long";
    return step;
  }
  const int high = HexDigit(frame[text.size()]), low = HexDigit(frame[text.size() + 1]);
  if (high < 0 || low < 0 || Fcs(text) != uint8_t(high * 16 + low)) {
    step.text = echo + "13";
    step.note = "FCS error";
    return step;
  }
  if (last) {
    step.kind = Step::Execute;
    step.text = std::string(text);
    return step;
  }
  const size_t element = ElementSize(header);
  // The first frame: address (4 digits) and at least one whole element.
  if (element == 0 || text.size() < 9 + element || (text.size() - 9) % element != 0) {
    step.text = echo + "14";
    step.note = element == 0 ? "this command is not sent in frames" : "frame does not end at an element";
    return step;
  }
  state_ = State::Receiving;
  unit_ = unit;
  command_ = std::string(text);
  step.kind = Step::Delimiter;
  step.text = echo;
  return step;
}

Step Assembler::Later(std::string_view frame) {
  Step step;
  step.unit = unit_;
  step.kind = Step::Refuse;
  const std::string echo = command_.substr(0, 5);
  const bool last = EndsWith(frame, "*\r");
  const size_t trailer = last ? 4 : 3;
  if (frame.size() < trailer) {
    Reset();
    step.kind = Step::Ignore;
    step.note = "too short, transfer dropped";
    return step;
  }
  const std::string_view text = frame.substr(0, frame.size() - trailer);
  auto refuse = [&](const char* code, const char* note) {
    Reset();
    step.text = echo + code;
    step.note = note;
    return step;
  };
  if (frame.size() > kMaxPartFrame || command_.size() + text.size() > kMaxCommand)
    return refuse("A8", "later frame too long");
  const int high = HexDigit(frame[text.size()]), low = HexDigit(frame[text.size() + 1]);
  if (high < 0 || low < 0 || Fcs(text) != uint8_t(high * 16 + low)) return refuse("A3", "FCS error in a later frame");
  const size_t element = ElementSize(std::string_view(command_).substr(3, 2));
  // The first frame let only framed commands in; the zero test keeps a
  // broken state from dividing by zero all the same.
  if (element == 0 || text.empty() || text.size() % element != 0)
    return refuse("A4", "later frame does not end at an element");
  command_ += text;
  if (!last) {
    step.kind = Step::Delimiter;
    step.text = echo;
    return step;
  }
  step.kind = Step::Execute;
  step.text = command_;
  state_ = State::Idle;
  command_.clear();
  return step;
}

Step Assembler::WhileReplying(std::string_view frame) {
  Step step;
  step.unit = unit_;
  const size_t at = frame.find('@');
  if (at != std::string_view::npos && frame.size() >= at + 5 && frame.substr(at + 3, 2) == "XZ") {
    const char u0 = frame[at + 1], u1 = frame[at + 2];
    if (u0 >= '0' && u0 <= '9' && u1 >= '0' && u1 <= '9' && (u0 - '0') * 10 + (u1 - '0') == unit_) {
      Reset();
      step.kind = Step::Abort;
      step.note = "abort in place of the delimiter";
      return step;
    }
  }
  step.kind = Step::SendFrame;
  if (frame != "\r") step.note = "taken as the delimiter";
  step.frame = pending_[next_++];
  if (step.frame.last) Reset();
  return step;
}

std::vector<OutFrame> Assembler::Reply(int unit, const std::string& reply) {
  if (reply.empty()) return {};
  const Model* model = unit_model_(unit);
  std::vector<OutFrame> frames = SplitReply(reply, model ? *model : DefaultModel());
  if (frames.size() > 1) {
    state_ = State::Replying;
    unit_ = unit;
    pending_ = frames;
    next_ = 1;
  }
  return {frames.front()};
}

}  // namespace hlsim
