// Modbus TCP frames of any content as a client may send them: decoded,
// then resolved against a map with every table; what is accepted must lie
// inside the request and inside the PLC areas.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "tools/gateway/area.h"
#include "tools/gateway/config.h"
#include "tools/gateway/modbus_map.h"
#include "tools/gateway/modbus_request.h"

namespace {

const char kMap[] = R"(
[[line]]
[[line.unit]]
id = 0
[[line.unit]]
id = 1
[[line.unit.modbus]]
table = "coils"
start = 0
count = 100
area = "HR"
word = 5
[[line.unit.modbus]]
table = "coils"
start = 100
count = 40
area = "AR"
word = 20
[[line.unit.modbus]]
table = "holding_registers"
start = 100
count = 50
area = "DM"
word = 9950
[[line.unit.modbus]]
table = "input_registers"
start = 0
count = 10
area = "IR"
word = 0
[[line.unit.modbus]]
table = "discrete_inputs"
start = 65500
count = 36
area = "LR"
word = 61
)";

const gw::GatewayConfig& Config() {
  static const gw::GatewayConfig config = [] {
    gw::GatewayConfig c;
    std::vector<std::string> errors;
    if (!gw::ParseConfig(kMap, "map.toml", nullptr, &c, &errors)) __builtin_trap();
    return c;
  }();
  return config;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const gw::ModbusMap map(Config());
  // An exact-size copy, so that a read past the frame is caught.
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(frame.get(), data, size);
  // The framing takes exactly what the header's length announces.
  if (size >= size_t(gw::kMbapHeader)) {
    const int body = gw::BodyLength(frame.get());
    if (body > gw::kMaxAdu - gw::kMbapHeader) __builtin_trap();
  }
  gw::ModbusRequest request;
  if (const int e = gw::DecodeRequest(frame.get(), int(size), &request)) {
    if (size <= size_t(gw::kMbapHeader)) return 0;
    const std::vector<uint8_t> answer = gw::EncodeException(request, e);
    if (answer.size() != 9 || answer[5] != 3 || !(answer[7] & 0x80) || answer[8] != e) __builtin_trap();
    return 0;
  }
  if (request.count < 1 || request.start + request.count > 65536) __builtin_trap();
  // An answer's length field counts what follows it.
  const std::vector<uint8_t> reply = gw::EncodeReply(request, request.values);
  if (reply.size() > size_t(gw::kMaxAdu) || size_t(reply[4] << 8 | reply[5]) != reply.size() - 6) __builtin_trap();
  if (request.values.size() != size_t(request.count)) __builtin_trap();
  if (request.bits)
    for (uint16_t v : request.values)
      if (v > 1) __builtin_trap();
  const gw::ModbusTarget* target = map.Find(request.unit_id);
  if (!target) return 0;
  std::vector<gw::MapPiece> pieces;
  if (!gw::ModbusMap::Resolve(*target, request.table, request.start, request.count, &pieces)) return 0;
  // The pieces cover the request once, in order, and stay in their area.
  int next = 0;
  for (const gw::MapPiece& p : pieces) {
    if (p.offset != next || p.count < 1 || p.bit < 0 || p.bit > 15 || p.word < 0) __builtin_trap();
    const int last_word = request.bits ? p.word + (p.bit + p.count - 1) / 16 : p.word + p.count - 1;
    if (last_word >= gw::AreaWords(p.area)) __builtin_trap();
    next += p.count;
  }
  if (next != request.count) __builtin_trap();
  return 0;
}
