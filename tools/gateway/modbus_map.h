// Where a Modbus request lands: the unit id names a PLC unit on a line, and
// the unit's map turns a table and an address range into PLC words (or the
// bits of words). Without a map, holding registers 0..9999 are DM 0..9999
// by word number. Tags placed on the tables (tag_registers.h) sit beside
// the map; the loader keeps them apart. Pure: no I/O, no locks.
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace gw {

struct ModbusTarget {
  int line = 0;           // index of the line
  std::string line_name;  // and its name (a tag is known by line, unit and tag names)
  const UnitConfig* unit = nullptr;
  std::vector<MapEntry> map;
  std::vector<TagPlacement> tags;  // the unit's tags on Modbus (tag_registers.h)
};

// A stretch of a request inside one map entry.
struct MapPiece {
  int offset = 0;  // first item's index in the request
  int count = 0;   // items (registers or bits)
  Area area = Area::DM;
  int word = 0;  // PLC word of the first item
  int bit = 0;   // its bit, for coils and discrete inputs
  bool read_only = false;
};

class ModbusMap {
 public:
  explicit ModbusMap(const GatewayConfig& config);
  const ModbusTarget* Find(int modbus_unit) const;
  // False when any address of [start, start+count) is not mapped.
  static bool Resolve(const ModbusTarget& target, ModbusTable table, int start, int count,
                      std::vector<MapPiece>* pieces);
  static std::vector<MapEntry> DefaultMap();

 private:
  std::vector<std::pair<int, ModbusTarget>> targets_;
};

}  // namespace gw
