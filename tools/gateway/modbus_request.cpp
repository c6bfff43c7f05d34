// Decoding and checking one Modbus TCP request frame (pure; fuzzed).
#include "modbus_request.h"

#include <modbus/modbus.h>

namespace gw {

namespace {
constexpr int kHeader = 7;  // MBAP header: transaction, protocol, length, unit id
}

int DecodeRequest(const uint8_t* frame, int length, ModbusRequest* r) {
  if (length < kHeader + 1) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  const uint8_t* pdu = frame + kHeader;
  const int pdu_length = length - kHeader;
  // Every byte read below is inside the frame: a short frame is a bad value.
  const auto word_at = [&](int i) { return int(pdu[1 + i] << 8 | pdu[2 + i]); };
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
  r->write = r->function >= 5;
  r->bits = r->table == ModbusTable::Coils || r->table == ModbusTable::DiscreteInputs;
  if (pdu_length < 5) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  r->start = word_at(0);
  r->count = r->function == 5 || r->function == 6 ? 1 : word_at(2);
  // Quantities as the Modbus application protocol bounds them (V1.1b3,
  // sections 6.1-6.4, 6.11, 6.12).
  const int f = r->function;
  const int max = f <= 2 ? 2000 : f <= 4 ? 125 : f == 15 ? 1968 : f == 16 ? 123 : 1;
  if (r->count < 1 || r->count > max || r->start + r->count > 65536) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
  r->values.assign(size_t(r->count), 0);
  if (f == 5) {
    const int v = word_at(2);
    if (v != 0xFF00 && v != 0) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    r->values[0] = v ? 1 : 0;
  } else if (f == 6) {
    r->values[0] = uint16_t(word_at(2));
  } else if (f == 15 || f == 16) {
    if (pdu_length < 6) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    const int bytes = pdu[5];
    const int expected = f == 15 ? (r->count + 7) / 8 : r->count * 2;
    if (bytes != expected || pdu_length < 6 + bytes) return MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
    const uint8_t* data = pdu + 6;
    for (int i = 0; i < r->count; ++i)
      r->values[size_t(i)] =
          f == 15 ? (data[i / 8] >> (i % 8)) & 1 : uint16_t(data[2 * size_t(i)] << 8 | data[2 * size_t(i) + 1]);
  }
  return 0;
}

}  // namespace gw
