// Framing, decoding and checking one Modbus TCP request, and the bytes of
// its answer (pure; fuzzed).
#include "modbus_request.h"

#include <modbus/modbus.h>

namespace gw {

namespace {

int Word(const uint8_t* p) { return p[0] << 8 | p[1]; }

void PutWord(std::vector<uint8_t>* out, int value) {
  out->push_back(uint8_t(value >> 8));
  out->push_back(uint8_t(value));
}

// The MBAP header of an answer whose PDU is pdu_length bytes.
std::vector<uint8_t> Header(const ModbusRequest& request, int pdu_length) {
  std::vector<uint8_t> out;
  out.reserve(size_t(kMbapHeader) + size_t(pdu_length));
  PutWord(&out, request.transaction);
  PutWord(&out, 0);
  PutWord(&out, pdu_length + 1);
  out.push_back(uint8_t(request.unit_id));
  return out;
}

}  // namespace

int BodyLength(const uint8_t* header) {
  const int protocol = Word(header + 2), length = Word(header + 4);
  // The length counts the unit id and the PDU: at least a function code.
  if (protocol != 0 || length < 2 || length > kMaxAdu - kMbapHeader + 1) return -1;
  return length - 1;
}

int DecodeRequest(const uint8_t* frame, int length, ModbusRequest* r) {
  if (length < kMbapHeader + 1) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  const uint8_t* pdu = frame + kMbapHeader;
  const int pdu_length = length - kMbapHeader;
  r->transaction = Word(frame);
  r->unit_id = frame[6];
  r->function = pdu[0];
  switch (r->function) {
    case 1: r->table = ModbusTable::Coils; break;
    case 2: r->table = ModbusTable::DiscreteInputs; break;
    case 3: r->table = ModbusTable::HoldingRegisters; break;
    case 4: r->table = ModbusTable::InputRegisters; break;
    case 5: r->table = ModbusTable::Coils; break;
    case 6: r->table = ModbusTable::HoldingRegisters; break;
    case 15: r->table = ModbusTable::Coils; break;
    case 16: r->table = ModbusTable::HoldingRegisters; break;
    default: return MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
  }
  const int f = r->function;
  r->write = f >= 5;
  r->bits = r->table == ModbusTable::Coils || r->table == ModbusTable::DiscreteInputs;
  // Functions 1-6 are the code and two words; 15 and 16 add a byte count
  // and exactly that many bytes. Every byte read below is inside the frame.
  const bool multiple = f == 15 || f == 16;
  if (multiple ? pdu_length < 6 || pdu_length != 6 + pdu[5] : pdu_length != 5)
    return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  r->start = Word(pdu + 1);
  r->count = f == 5 || f == 6 ? 1 : Word(pdu + 3);
  // Quantities as the Modbus application protocol bounds them (V1.1b3,
  // sections 6.1-6.4, 6.11, 6.12): the quantity (and byte count) first,
  // 03; then the addresses, 02.
  const int max = f <= 2 ? 2000 : f <= 4 ? 125 : f == 15 ? 1968 : f == 16 ? 123 : 1;
  if (r->count < 1 || r->count > max) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  if (multiple && pdu[5] != (f == 15 ? (r->count + 7) / 8 : r->count * 2)) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  if (f == 5 && Word(pdu + 3) != 0xFF00 && Word(pdu + 3) != 0) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  if (r->start + r->count > 65536) return MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
  r->values.assign(size_t(r->count), 0);
  if (f == 5) {
    r->values[0] = Word(pdu + 3) ? 1 : 0;
  } else if (f == 6) {
    r->values[0] = uint16_t(Word(pdu + 3));
  } else if (multiple) {
    const uint8_t* data = pdu + 6;
    for (int i = 0; i < r->count; ++i)
      r->values[size_t(i)] = f == 15 ? (data[i / 8] >> (i % 8)) & 1 : uint16_t(Word(data + ptrdiff_t(2) * i));
  }
  return 0;
}

std::vector<uint8_t> EncodeException(const ModbusRequest& request, int code) {
  std::vector<uint8_t> out = Header(request, 2);
  out.push_back(uint8_t(request.function | 0x80));
  out.push_back(uint8_t(code));
  return out;
}

std::vector<uint8_t> EncodeReply(const ModbusRequest& request, const std::vector<uint16_t>& values) {
  const int f = request.function;
  if (request.write) {
    // 5 and 6 echo address and value, 15 and 16 address and quantity.
    std::vector<uint8_t> out = Header(request, 5);
    out.push_back(uint8_t(f));
    PutWord(&out, request.start);
    if (f == 5) PutWord(&out, request.values[0] ? 0xFF00 : 0);
    else if (f == 6) PutWord(&out, request.values[0]);
    else PutWord(&out, request.count);
    return out;
  }
  const int bytes = request.bits ? (request.count + 7) / 8 : request.count * 2;
  std::vector<uint8_t> out = Header(request, 2 + bytes);
  out.push_back(uint8_t(f));
  out.push_back(uint8_t(bytes));
  if (request.bits) {
    // Coil i is bit i % 8 of byte i / 8; unused high bits are zero.
    for (int b = 0; b < bytes; ++b) {
      uint8_t byte = 0;
      for (int i = 0; i < 8 && b * 8 + i < request.count; ++i)
        if (values[size_t(b) * 8 + size_t(i)]) byte = uint8_t(byte | 1 << i);
      out.push_back(byte);
    }
  } else {
    for (int i = 0; i < request.count; ++i) PutWord(&out, values[size_t(i)]);
  }
  return out;
}

}  // namespace gw

namespace gw {

int ConnectionToClose(const std::vector<ConnectionUse>& table) {
  int pick = -1;
  for (size_t i = 0; i < table.size(); ++i)
    if (!table[i].busy && (pick < 0 || table[i].last_used < table[size_t(pick)].last_used)) pick = int(i);
  return pick;
}

}  // namespace gw
