// The Modbus TCP request decoder, its framing and its answers, against
// frames written byte by byte from the Modbus application protocol (V1.1b3)
// and the MBAP header of the messaging on TCP/IP guide.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "modbus_request.h"

namespace gw {
namespace {

using Bytes = std::vector<uint8_t>;

// An ADU with transaction 0x1234, protocol 0, unit 0x11 and a length field
// that counts the PDU given (unless `length` overrides it).
Bytes Adu(std::initializer_list<int> pdu, int length = -1) {
  const int n = length < 0 ? int(pdu.size()) + 1 : length;
  Bytes out{0x12, 0x34, 0x00, 0x00, uint8_t(n >> 8), uint8_t(n), 0x11};
  for (int b : pdu) out.push_back(uint8_t(b));
  return out;
}

TEST(ModbusFrame, HeaderGivesTheBodyLengthOrCloses) {
  struct Case {
    const char* name;
    Bytes header;
    int body;
  };
  const Case cases[] = {
      {"FC3 read: unit id and 5 PDU bytes", {0, 1, 0, 0, 0, 6, 1}, 5},
      {"function code alone", {0, 1, 0, 0, 0, 2, 1}, 1},
      {"largest PDU (253 bytes)", {0, 1, 0, 0, 0, 254, 1}, 253},
      {"one byte past the largest PDU", {0, 1, 0, 0, 0, 255, 1}, -1},
      {"length 1: no function code", {0, 1, 0, 0, 0, 1, 1}, -1},
      {"length 0", {0, 1, 0, 0, 0, 0, 1}, -1},
      {"length in the high byte", {0, 1, 0, 0, 1, 6, 1}, -1},
      {"protocol id 1", {0, 1, 0, 1, 0, 6, 1}, -1},
      {"protocol id 0x0100", {0, 1, 1, 0, 0, 6, 1}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(BodyLength(c.header.data()), c.body) << c.name;
}

TEST(ModbusFrame, DecodeAnswersInTheProtocolsOrder) {
  struct Case {
    const char* name;
    Bytes frame;
    int exception;  // 0: accepted
    int start, count;
    std::vector<uint16_t> values;
  };
  const Case cases[] = {
      {"FC3 0..124", Adu({3, 0, 0, 0, 125}), 0, 0, 125, {}},
      {"FC3 126 registers: quantity", Adu({3, 0, 0, 0, 126}), 3, 0, 0, {}},
      {"FC3 0 registers: quantity", Adu({3, 0, 0, 0, 0}), 3, 0, 0, {}},
      {"FC3 65535+1 ends on the last address", Adu({3, 0xFF, 0xFF, 0, 1}), 0, 65535, 1, {}},
      {"FC3 65535+2 runs past it: address", Adu({3, 0xFF, 0xFF, 0, 2}), 2, 0, 0, {}},
      {"FC1 65000+2000: address", Adu({1, 0xFD, 0xE8, 0x07, 0xD0}), 2, 0, 0, {}},
      {"FC3 with a trailing byte: layout", Adu({3, 0, 0, 0, 1, 0}), 3, 0, 0, {}},
      {"FC3 one byte short: layout", Adu({3, 0, 0, 0}), 3, 0, 0, {}},
      {"FC5 FF00 sets", Adu({5, 0, 7, 0xFF, 0}), 0, 7, 1, {1}},
      {"FC5 0000 clears", Adu({5, 0, 7, 0, 0}), 0, 7, 1, {0}},
      {"FC5 0001 is no coil value", Adu({5, 0, 7, 0, 1}), 3, 0, 0, {}},
      {"FC6", Adu({6, 0, 9, 0xBE, 0xEF}), 0, 9, 1, {0xBEEF}},
      {"FC15 10 coils in 2 bytes", Adu({15, 0, 20, 0, 10, 2, 0xCD, 0x01}), 0, 20, 10, {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}},
      {"FC15 byte count disagrees with quantity", Adu({15, 0, 20, 0, 10, 1, 0xCD}), 3, 0, 0, {}},
      {"FC15 fewer data bytes than counted", Adu({15, 0, 20, 0, 10, 2, 0xCD}), 3, 0, 0, {}},
      {"FC16 2 registers", Adu({16, 0, 1, 0, 2, 4, 0, 10, 1, 2}), 0, 1, 2, {10, 0x102}},
      {"FC16 more data bytes than counted", Adu({16, 0, 1, 0, 1, 2, 0, 10, 1, 2}), 3, 0, 0, {}},
      {"FC16 124 registers", Adu({16, 0, 1, 0, 124, 248}), 3, 0, 0, {}},
      {"FC16 65535+2: address after quantity", Adu({16, 0xFF, 0xFF, 0, 2, 4, 0, 1, 0, 2}), 2, 0, 0, {}},
      {"FC8 diagnostics with its body", Adu({8, 0, 0, 0xA5, 0x37}), 1, 0, 0, {}},
      {"FC20 file record with its body", Adu({20, 7, 6, 0, 4, 0, 1, 0, 2}), 1, 0, 0, {}},
      {"FC22 mask write", Adu({22, 0, 4, 0, 0xF2, 0, 0x25}), 1, 0, 0, {}},
      {"FC23 read/write multiple", Adu({23, 0, 3, 0, 6, 0, 14, 0, 3, 6, 0, 0xFF, 0, 0xFF, 0, 0xFF}), 1, 0, 0, {}},
      {"FC24 FIFO", Adu({24, 4, 0xDE}), 1, 0, 0, {}},
      {"FC43 device identification", Adu({43, 14, 1, 0}), 1, 0, 0, {}},
      {"FC0x81 (an exception code as a request)", Adu({0x81, 0, 0, 0, 1}), 1, 0, 0, {}},
      {"FC0 with nothing", Adu({0}), 1, 0, 0, {}},
  };
  for (const Case& c : cases) {
    ModbusRequest r;
    EXPECT_EQ(DecodeRequest(c.frame.data(), int(c.frame.size()), &r), c.exception) << c.name;
    EXPECT_EQ(r.transaction, 0x1234) << c.name;
    EXPECT_EQ(r.unit_id, 0x11) << c.name;
    EXPECT_EQ(r.function, c.frame[7]) << c.name;
    if (c.exception) continue;
    EXPECT_EQ(r.start, c.start) << c.name;
    EXPECT_EQ(r.count, c.count) << c.name;
    if (!c.values.empty()) {
      EXPECT_EQ(r.values, c.values) << c.name;
    }
  }
}

Bytes Answer(const Bytes& frame, const std::vector<uint16_t>& values, int exception = 0) {
  ModbusRequest r;
  DecodeRequest(frame.data(), int(frame.size()), &r);
  return exception ? EncodeException(r, exception) : EncodeReply(r, values);
}

TEST(ModbusFrame, AnswersCarryTheTransactionAndTheFunctionsLayout) {
  struct Case {
    const char* name;
    Bytes answer, expected;
  };
  const Case cases[] = {
      {"FC3 two registers",
       Answer(Adu({3, 0, 5, 0, 2}), {0x1234, 0xFFFF}),
       {0x12, 0x34, 0, 0, 0, 7, 0x11, 3, 4, 0x12, 0x34, 0xFF, 0xFF}},
      {"FC1 ten coils: bit i of byte i/8, high bits zero",
       Answer(Adu({1, 0, 0, 0, 10}), {1, 0, 1, 1, 0, 0, 1, 1, 1, 0}),
       {0x12, 0x34, 0, 0, 0, 5, 0x11, 1, 2, 0xCD, 0x01}},
      {"FC5 echoes address and FF00", Answer(Adu({5, 0, 7, 0xFF, 0}), {1}), Adu({5, 0, 7, 0xFF, 0})},
      {"FC6 echoes address and value", Answer(Adu({6, 0, 9, 0xBE, 0xEF}), {0xBEEF}), Adu({6, 0, 9, 0xBE, 0xEF})},
      {"FC15 echoes address and quantity", Answer(Adu({15, 0, 20, 0, 10, 2, 0xCD, 0x01}), {}), Adu({15, 0, 20, 0, 10})},
      {"FC16 echoes address and quantity", Answer(Adu({16, 0, 1, 0, 2, 4, 0, 10, 1, 2}), {}), Adu({16, 0, 1, 0, 2})},
      {"exception 02 to FC3", Answer(Adu({3, 0, 0, 0, 1}), {}, 2), Adu({0x83, 2})},
      {"exception 01 to FC43", Answer(Adu({43, 14, 1, 0}), {}, 1), Adu({0xAB, 1})},
      {"exception 01 to FC0x81 keeps 0x81", Answer(Adu({0x81, 0, 0, 0, 1}), {}, 1), Adu({0x81, 1})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.answer, c.expected) << c.name;
}

TEST(ModbusConnections, FullTableClosesTheOneUnusedTheLongest) {
  struct Case {
    const char* name;
    std::vector<ConnectionUse> table;
    int closed;
  };
  const Case cases[] = {
      {"oldest last use", {{false, 30}, {false, 10}, {false, 20}}, 1},
      {"a busy one is skipped even when oldest", {{true, 5}, {false, 30}, {false, 20}}, 2},
      {"all busy: none (the new client is refused)", {{true, 5}, {true, 6}}, -1},
      {"one connection", {{false, 100}}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ConnectionToClose(c.table), c.closed) << c.name;
}

}  // namespace
}  // namespace gw
