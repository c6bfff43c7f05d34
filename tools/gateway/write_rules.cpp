// The write rules and the cutting of writes (see write_rules.h): pure,
// tested with tables in tests/gateway/write_rules_test.cpp.
#include "write_rules.h"

#include <algorithm>

namespace gw {

std::optional<std::string> WriteRefusal(const UnitConfig& unit, const WriteTarget& target) {
  if (unit.read_only) return "unit " + unit.name + " is read-only";
  if (target.area &&
      std::find(unit.read_only_areas.begin(), unit.read_only_areas.end(), *target.area) != unit.read_only_areas.end())
    return std::string(AreaName(*target.area)) + " of unit " + unit.name + " is read-only";
  if (target.mode_gate && !unit.allow_mode_writes)
    return "mode writes to unit " + unit.name + " need allow_mode_writes = true";
  if (target.tag && !target.tag_writable)
    return "tag " + target.tag_text + " is not writable (writable = true in its [[line.unit.tag]])";
  return std::nullopt;
}

std::vector<WritePiece> CutWords(int first, const std::vector<uint16_t>& words, int max_words) {
  std::vector<WritePiece> pieces;
  for (size_t done = 0; done < words.size();) {
    const size_t n = std::min<size_t>(size_t(max_words), words.size() - done);
    pieces.push_back(
        {first + int(done), -1, std::vector<uint16_t>(words.begin() + long(done), words.begin() + long(done + n))});
    done += n;
  }
  return pieces;
}

std::vector<WritePiece> CutBits(int word, int bit, const std::vector<bool>& bits, int max_words) {
  std::vector<WritePiece> pieces;
  for (size_t i = 0; i < bits.size();) {
    if (bit == 0 && bits.size() - i >= 16) {
      // Whole words from here on, as many as the bits cover, in one block
      // (a new block where the last one is full).
      if (pieces.empty() || pieces.back().bit >= 0 || pieces.back().word + int(pieces.back().words.size()) != word ||
          int(pieces.back().words.size()) >= max_words)
        pieces.push_back({word, -1, {}});
      uint16_t value = 0;
      for (int b = 0; b < 16; ++b)
        if (bits[i + size_t(b)]) value = uint16_t(value | (1u << b));
      pieces.back().words.push_back(value);
      i += 16;
      ++word;
      continue;
    }
    pieces.push_back({word, bit, {uint16_t(bits[i] ? 1 : 0)}});
    ++i;
    if (++bit == 16) {
      bit = 0;
      ++word;
    }
  }
  return pieces;
}

double WriteTimeMs(const std::vector<WritePiece>& pieces, const WriteCosts& costs) {
  double ms = 2 * costs.transaction_ms;  // the mode reads before and after
  for (const WritePiece& p : pieces)
    ms += p.bit >= 0 ? 2 * costs.transaction_ms : costs.transaction_ms + double(p.words.size()) * costs.word_ms;
  return ms;
}

double FoldWriteCost(double estimate_ms, double elapsed_ms, int words, bool bit, const WriteCosts& costs,
                     double floor_ms) {
  const double fixed = bit ? elapsed_ms / 2 : elapsed_ms - double(words) * costs.word_ms;
  return std::max(floor_ms, 0.75 * estimate_ms + 0.25 * fixed);
}

}  // namespace gw
