// One Modbus TCP request as it arrives from a client: its framing by the
// MBAP header, the decoding and checking of its PDU before anything
// reaches a PLC, and the bytes of the answers. Pure: no I/O.
#pragma once

#include <cstdint>
#include <vector>

#include "config.h"

namespace gw {

constexpr int kMbapHeader = 7;  // transaction id, protocol id, length, unit id
// The largest ADU on TCP: the header and a PDU of at most 253 bytes.
constexpr int kMaxAdu = kMbapHeader + 253;

// How many bytes follow a request's 7-byte MBAP header (its length field
// less the unit id), or -1 when the header cannot belong to a Modbus
// request: a protocol id other than 0, or a length that leaves no room for
// a function code or runs past the largest PDU. Nothing after such a
// header can be trusted to be in frame, so the connection is closed.
int BodyLength(const uint8_t* header);

struct ModbusRequest {
  int transaction = 0;
  int unit_id = 0;
  int function = 0;
  ModbusTable table = ModbusTable::HoldingRegisters;
  bool write = false;
  bool bits = false;  // coils or discrete inputs
  int start = 0;
  int count = 0;
  std::vector<uint16_t> values;  // for writes: one per register or coil (0/1)
};

// Decodes the whole frame (MBAP header, then the PDU) of `length` bytes,
// cut by the header's length field. Returns 0, or the Modbus exception code
// to answer with, checked in the application protocol's order: 01 for any
// function other than 1-6, 15 and 16; 03 for a PDU whose size disagrees
// with its function's layout, a quantity out of range or a byte count that
// does not match it, a coil value other than 0000/FF00; 02 for start +
// quantity beyond 65,536. transaction, unit_id and function are filled
// whenever the header and function code are there.
int DecodeRequest(const uint8_t* frame, int length, ModbusRequest* request);

// The exception answer to a request: its transaction and unit id, the
// function code with its high bit set (a code of 0x80 or more stays what it
// was), and the exception code.
std::vector<uint8_t> EncodeException(const ModbusRequest& request, int code);

// The normal answer to a decoded request: for reads, `values` (one per
// register or coil, as many as the request asked); for writes, the echo the
// function defines (address and value, or address and quantity).
std::vector<uint8_t> EncodeReply(const ModbusRequest& request, const std::vector<uint16_t>& values);

}  // namespace gw

namespace gw {

// One open client connection as the table of connections sees it.
struct ConnectionUse {
  bool busy = false;      // a request is being answered
  int64_t last_used = 0;  // when it last got an answer (or connected), any clock
};

// Which connection to close for a new client when the table is full: the
// one unused the longest, never one in the middle of a request (Modbus
// messaging on TCP/IP implementation guide, connection management). -1
// when every connection is busy: then the new client is refused.
int ConnectionToClose(const std::vector<ConnectionUse>& table);

}  // namespace gw
