// The Modbus map: unit ids and map entries to PLC words (see modbus_map.h).
#include "modbus_map.h"

#include <algorithm>

namespace gw {

// A single entry maps holding registers from 0 onto DM words from 0, one to one for the DM area's
// size, so register n reads DM word n.
std::vector<MapEntry> ModbusMap::DefaultMap() {
  MapEntry entry;
  entry.table = ModbusTable::HoldingRegisters;
  entry.start = 0;
  entry.count = AreaWords(Area::DM);
  entry.area = Area::DM;
  entry.word = 0;
  return {entry};
}

// Targets follow config order, one per unit, keyed by modbus_unit. target.unit points into config,
// so config must outlive this map.
ModbusMap::ModbusMap(const GatewayConfig& config) {
  for (size_t l = 0; l < config.lines.size(); ++l)
    for (const UnitConfig& unit : config.lines[l].units) {
      ModbusTarget target;
      target.line = int(l);
      target.line_name = config.lines[l].name;
      target.unit = &unit;
      target.map = unit.map.empty() ? DefaultMap() : unit.map;
      for (const TagConfig& tag : unit.tags)
        if (tag.modbus) target.tags.push_back(*tag.modbus);
      targets_.emplace_back(unit.modbus_unit, target);
    }
}

// This is a linear search; if two units share a Modbus id, the first in config order wins.
const ModbusTarget* ModbusMap::Find(int modbus_unit) const {
  for (const auto& [id, target] : targets_)
    if (id == modbus_unit) return &target;
  return nullptr;
}

bool ModbusMap::Resolve(const ModbusTarget& target, ModbusTable table, int start, int count,
                        std::vector<MapPiece>* pieces) {
  const bool bits = table == ModbusTable::Coils || table == ModbusTable::DiscreteInputs;
  pieces->clear();
  int address = start;
  // For each address, the first entry in map order that covers it is used. A gap returns false,
  // with the pieces found so far left in the vector.
  while (address < start + count) {
    const MapEntry* entry = nullptr;
    const auto e = std::ranges::find_if(target.map, [&](const MapEntry& each) {
      return each.table == table && address >= each.start && address < each.start + each.count;
    });
    if (e != target.map.end()) entry = &*e;
    if (!entry) return false;
    MapPiece piece;
    piece.offset = address - start;
    // A piece ends at the request's end or the entry's end, whichever comes first. Example: start
    // 5, count 10, with an entry covering 0..7, gives a piece of 3 (addresses 5 to 7), and the
    // loop resumes at 8.
    piece.count = std::min(start + count, entry->start + entry->count) - address;
    piece.area = entry->area;
    const int index = address - entry->start;
    // Bit tables pack 16 items per word: index 35 lands on word + 2, bit 3.
    piece.word = entry->word + (bits ? index / 16 : index);
    piece.bit = bits ? index % 16 : 0;
    piece.read_only = entry->read_only;
    pieces->push_back(piece);
    address += piece.count;
  }
  return true;
}

}  // namespace gw
