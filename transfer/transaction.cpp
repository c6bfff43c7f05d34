// The pieces the read and write transactions share (transaction.h): the
// command's start, decimal operands, the echo check, the final end codes
// and the bounds of one transfer.
#include <cstring>

#include "address/address.h"
#include "base/base.h"
#include "codec/codec.h"
#include "transfer/transaction.h"

namespace kiv {

int32_t BeginCommand(char* text, uint32_t unit, char header0, char header1) {
  text[0] = '@';
  text[1] = static_cast<char>('0' + unit / 10 % 10);
  text[2] = static_cast<char>('0' + unit % 10);
  text[3] = header0;
  text[4] = header1;
  return 5;
}

void WriteDecimal(char* out, uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

Echo CheckEcho(const char* command, const char* reply, int32_t reply_length) {
  if (reply_length >= kEchoLength && std::memcmp(command, reply, kEchoLength) == 0) return Echo::kMatch;
  if (reply_length >= kEchoLength && reply[3] == 'I' && reply[4] == 'C') return Echo::kUndefinedCommand;
  return Echo::kMismatch;
}

bool IsFinalEndCode(uint32_t code) {
  switch (code) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x14:
    case 0x15:
    case 0x16:
    case 0x18:
    case 0x19:
    case 0xB0: return true;
    default: return false;
  }
}

bool FitsOneTransfer(const TransferSize& size, int64_t limit) {
  return size.count >= 1 && size.word_address >= 0 && size.word_address <= kMaxWordNumber && size.words >= 0 &&
         size.words <= kMaxWordNumber && size.text <= limit;
}

int64_t WordAddress(const PlcAddress& address) { return ElementWords(address.area, address.offset); }

Attempt ExchangeOnce(ChannelContext& channel, int32_t length, FrameCut cut, const ReceptionBound& bound,
                     bool header_only) {
  Attempt attempt{Reply::kSendFailed, 0, 0};
  PrepareAttempt(channel);
  if (Send(channel.tx_frame, length, channel.port, cut) != kOk) return attempt;
  attempt.outcome = Reply::kReceiveFailed;
  if (Receive(channel.rx_frame, KIV_FRAME_SIZE, &attempt.length, channel.port, &bound) != kOk) return attempt;
  const char* reply = channel.rx_frame;
  switch (CheckEcho(channel.tx_frame, reply, attempt.length)) {
    case Echo::kUndefinedCommand: attempt.outcome = Reply::kUndefinedCommand; return attempt;
    case Echo::kMismatch: attempt.outcome = Reply::kWrongAnswer; return attempt;
    case Echo::kMatch: break;
  }
  // The end code must lie inside the reply text.
  const bool fits = header_only ? attempt.length == kReplyHeaderLength : attempt.length >= kReplyHeaderLength;
  uint32_t code = 0;
  if (!fits || !ReadHexField(reply + kEchoLength, reply + kReplyHeaderLength, 2, &code)) {
    attempt.outcome = Reply::kNoEndCode;
    return attempt;
  }
  attempt.outcome = Reply::kEndCode;
  attempt.code = code;
  return attempt;
}

}  // namespace kiv
