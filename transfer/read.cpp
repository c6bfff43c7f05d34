// The read transaction: SingleRead, BlockRead and DoRead.
#include <cstring>

#include "address/address.h"
#include "base/base.h"
#include "hostlink/hostlink.h"
#include "transfer/transaction.h"
#include "transfer/transfer.h"

namespace kiv {
namespace {

// The command for the gate's area in `text`; its length, or 0 after a
// refusal message. A request whose numbers cannot be printed in four
// digits, or whose reply cannot fit rx_frame, is refused before anything
// is sent.
int32_t BuildReadCommand(char* text, const GateIo& gate) {
  const PlcAddress& address = gate.address;
  const uint32_t area = address.area;
  const char letter = AreaLetter(area);
  const int64_t count = gate.count;
  const char* set_value = nullptr;
  TransferSize size{count, 0, 0, 0};

  if (IsWordArea(letter)) {
    const int64_t words = ElementWords(area, count);
    size = {count, WordAddress(address), words, 4 * words};
  } else if (letter == kAreaTimerSv && IsTimerStatus(area)) {
    size = {count, address.offset, count, count};  // one character per flag
  } else if (letter == kAreaTimerSv) {
    set_value = SetValueName(AreaModifier(area));
    if (set_value == nullptr) {
      err(kTrace, "DUVAD> DoRead() illegal memtype, '%s'", gate.name);
      return 0;
    }
    size = {count, address.offset, 0, 4};
  } else if (letter == kAreaStatus) {
    if (address.offset != kStatusRead) {
      err(kTrace, "DUVAD> DoRead() status write gate is write only, '%s'", gate.name);
      return 0;
    }
    size.text = 4;
  } else if (letter == kAreaError) {
    size.text = 8;
  } else if (letter == kAreaDmBuffer) {
    size.text = 4 * count;
  } else {
    err(kTrace, "DUVAD> DoRead() illegal memtype, '%s'", gate.name);
    return 0;
  }
  if (!FitsOneTransfer(size, kReplyDataMax)) {
    err(kTrace, "DUVAD> DoRead() request does not fit one transfer, '%s'", gate.name);
    return 0;
  }

  const uint32_t unit = address.plc_id;
  switch (letter) {
    case kAreaError:
      BeginCommand(text, unit, 'M', 'F');
      text[5] = '0';
      text[6] = AreaUpper(area) == 0 ? '1' : '0';
      return 7;
    case kAreaStatus: return BeginCommand(text, unit, 'M', 'S');
    case kAreaDmBuffer: return BeginCommand(text, unit, 'C', 'R');
    case kAreaTimerSv:
      if (set_value != nullptr) {
        BeginCommand(text, unit, 'R', '#');
        std::memcpy(text + 5, set_value, 4);
        WriteDecimal(text + 9, uint32_t(size.word_address), 4);
        return 13;
      }
      BeginCommand(text, unit, 'R', 'G');
      break;
    default: BeginCommand(text, unit, 'R', letter); break;
  }
  WriteDecimal(text + 5, uint32_t(size.word_address), 4);
  WriteDecimal(text + 9, uint32_t(size.words), 4);
  return 13;
}

}  // namespace

int DoRead(KivRequest* request, uint32_t opcode) {
  ChannelContext& channel = ChannelOf(request);
  const GateIo& gate = ParamsOf<GateIo>(request);
  if (channel.port == kNoPort) return kRefused;

  // Built once: nothing else writes tx_frame while a read runs, so every
  // attempt resends the same text. (A write rebuilds it: see DoWrite.)
  const int32_t length = BuildReadCommand(channel.tx_frame, gate);
  if (length == 0) return kRefused;

  const ReceptionBound bound = BoundOfReception(channel, KIV_FRAME_SIZE);
  int result = kFailed;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    bool final_code = false;
    const Attempt exchange = ExchangeOnce(channel, length, FrameCut{}, bound, false);
    switch (exchange.outcome) {
      case Reply::kSendFailed:
        err(kTrace, "DUVAD> DoRead() error sending data, retry %d '%s'", attempt, gate.name);
        result = kFailed;
        break;
      case Reply::kReceiveFailed:
        err(kTrace, "DUVAD> DoRead() error receiving data, retry %d '%s'", attempt, gate.name);
        result = kFailed;
        break;
      case Reply::kUndefinedCommand:
        err(kTrace, "DUVAD> DoRead() undefined command '%c%c', retry %d '%s'", channel.tx_frame[3], channel.tx_frame[4],
            attempt, gate.name);
        return kRefused;
      case Reply::kWrongAnswer:
        err(kTrace, "DUVAD> DoRead() wrong answer to req, retry %d '%s'", attempt, gate.name);
        result = kFailed;
        break;
      case Reply::kNoEndCode:
        err(kTrace, "DUVAD> DoRead() Error reading response code, retry %d '%s'", attempt, gate.name);
        result = kFailed;
        break;
      case Reply::kEndCode:
        if (exchange.code != 0) {
          err(kTrace, "DUVAD> DoRead() resp.code. %02xh, retry %d '%s'", exchange.code, attempt, gate.name);
          final_code = IsFinalEndCode(exchange.code);
          result = final_code ? kRefused : kFailed;
        } else {
          result =
              StoreData(request, channel.rx_frame + kReplyHeaderLength, exchange.length - kReplyHeaderLength, opcode);
        }
        break;
    }
    if (result == kOk) return kOk;
    SendAbort(channel, gate.address.plc_id);
    if (final_code) break;
  }
  return result;
}

int32_t SingleRead(KivRequest* request) {
  const GateIo& gate = ParamsOf<GateIo>(request);
  if (gate.address.area == static_cast<uint32_t>(kAreaDmBuffer)) {
    err(kTrace, "DUVAD> SingleRead() High Speed DM should be read in blocks");
    return kRefused;
  }
  const int result = DoRead(request, KIV_OP_SINGLE_READ);
  if (result != kOk) err(kTrace, "DUVAD> SingleRead() , ret val is %d", result);
  return result;
}

int32_t BlockRead(KivRequest* request) {
  const int result = DoRead(request, KIV_OP_BLOCK_READ);
  if (result != kOk) err(kTrace, "DUVAD> BlockRead(), ret val is %d", result);
  return result;
}

}  // namespace kiv
