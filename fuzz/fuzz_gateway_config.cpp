// Gateway configuration files of any content, through the loader and the
// driver's address parser; a file it accepts goes on to the scan planner
// and the Modbus map.
#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "kivhnom/kivhnom.h"
#include "tools/gateway/gateway.h"
#include "tools/gateway/log.h"
#include "tools/gateway/modbus_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    kivfuzz::Quiet();
    return true;
  }();
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  gw::GatewayConfig config;
  std::vector<std::string> errors;
  const bool ok = gw::ParseGatewayConfig(text, "fuzz.toml", &KivMain, &config, &errors);
  // Accepted exactly when there is no error, and every error says where.
  if (ok != errors.empty()) __builtin_trap();
  static const std::regex kWhere("fuzz\\.toml:[0-9]+:[0-9]+: .+");
  for (const std::string& e : errors)
    if (!std::regex_match(e, kWhere)) __builtin_trap();
  if (!ok) return 0;
  gw::ModbusMap map(config);
  for (const gw::LineConfig& line : config.lines)
    for (const gw::UnitConfig& unit : line.units) {
      const gw::ModbusTarget* target = map.Find(unit.modbus_unit);
      if (!target || target->unit->id != unit.id) __builtin_trap();
    }
  gw::TagCache cache;
  for (size_t i = 0; i < config.lines.size(); ++i) {
    gw::LineScheduler line(int(i), config.lines[i], &KivMain, &cache);
    // Every scanned tag is read by exactly one block of the plan.
    std::vector<int> reads(line.scan_tags().size());
    for (const gw::ScanBlock& block : line.plan())
      for (size_t t : block.tags) {
        if (t >= reads.size()) __builtin_trap();
        ++reads[t];
      }
    if (std::any_of(reads.begin(), reads.end(), [](int n) { return n != 1; })) __builtin_trap();
  }
  return 0;
}
