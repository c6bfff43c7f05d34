// One Modbus TCP request as it arrives from a client, decoded and checked
// before anything reaches a PLC. Pure: no I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "config.h"

namespace gw {

struct ModbusRequest {
  int unit_id = 0;
  int function = 0;
  ModbusTable table = ModbusTable::HoldingRegisters;
  bool write = false;
  bool bits = false;  // coils or discrete inputs
  int start = 0;
  int count = 0;
  std::vector<uint16_t> values;  // for writes: one per register or coil (0/1)
};

// Decodes the whole frame (MBAP header, then the PDU) of `length` bytes.
// Returns 0, or the Modbus exception code to answer with.
int DecodeRequest(const uint8_t* frame, int length, ModbusRequest* request);

}  // namespace gw
