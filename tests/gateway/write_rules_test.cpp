// The write rules and the cutting of writes into transactions, without a
// line: tables of units, targets and runs of words or bits.
#include "write_rules.h"

#include <gtest/gtest.h>

namespace gw {
namespace {

TEST(WriteRules, EachRuleRefusesWithItsReasonInOrder) {
  UnitConfig open;
  open.name = "press";
  UnitConfig read_only = open;
  read_only.read_only = true;
  UnitConfig hr_read_only = open;
  hr_read_only.read_only_areas = {Area::HR};
  UnitConfig modes = open;
  modes.allow_mode_writes = true;
  const WriteTarget dm{Area::DM, false, false, false, ""};
  const WriteTarget hr{Area::HR, false, false, false, ""};
  const WriteTarget mode_tag{std::nullopt, true, true, true, "00SR"};
  const WriteTarget locked_tag{Area::DM, false, true, false, "000030"};
  const WriteTarget open_tag{Area::DM, false, true, true, "000010"};
  struct Row {
    const char* name;
    const UnitConfig* unit;
    WriteTarget target;
    const char* refusal;  // null: allowed
  };
  const Row rows[] = {
      {"words of an open unit", &open, dm, nullptr},
      {"a writable tag", &open, open_tag, nullptr},
      {"a read-only unit takes nothing", &read_only, dm, "unit press is read-only"},
      {"a read-only unit before a tag's own flag", &read_only, open_tag, "unit press is read-only"},
      {"a read-only area", &hr_read_only, hr, "HR of unit press is read-only"},
      {"another area of that unit", &hr_read_only, dm, nullptr},
      {"a mode write without the switch", &open, mode_tag, "mode writes to unit press need allow_mode_writes = true"},
      {"a mode write with it", &modes, mode_tag, nullptr},
      {"a tag not marked writable", &open, locked_tag,
       "tag 000030 is not writable (writable = true in its [[line.unit.tag]])"},
  };
  for (const Row& row : rows) {
    const auto refusal = WriteRefusal(*row.unit, row.target);
    if (row.refusal) EXPECT_EQ(refusal.value_or("(allowed)"), row.refusal) << row.name;
    else EXPECT_FALSE(refusal.has_value()) << row.name << ": " << refusal.value_or("");
  }
}

TEST(WriteRules, WordsAreCutIntoBlocksTheDriverTakes) {
  std::vector<uint16_t> words(1100);
  for (size_t i = 0; i < words.size(); ++i) words[i] = uint16_t(i);
  const auto pieces = CutWords(100, words, 541);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].word, 100);
  EXPECT_EQ(pieces[0].words.size(), 541u);
  EXPECT_EQ(pieces[1].word, 641);
  EXPECT_EQ(pieces[1].words.front(), 541);
  EXPECT_EQ(pieces[2].word, 1182);
  EXPECT_EQ(pieces[2].words.size(), 18u);
  EXPECT_EQ(pieces[2].words.back(), 1099);
  for (const WritePiece& p : pieces) EXPECT_EQ(p.bit, -1);
  EXPECT_TRUE(CutWords(0, {}, 541).empty());
}

TEST(WriteRules, BitsGoAsWholeWordsWhereTheyCoverOneElseOneByOne) {
  auto bits_of = [](uint32_t pattern, int n) {
    std::vector<bool> bits(size_t(n), false);
    for (int i = 0; i < n; ++i) bits[size_t(i)] = (pattern >> i) & 1;
    return bits;
  };
  struct Row {
    const char* name;
    int word, bit;
    std::vector<bool> bits;
    std::vector<WritePiece> pieces;
  };
  const Row rows[] = {
      {"one bit", 10, 3, {true}, {{10, 3, {1}}}},
      {"a run crossing into the next word, bit by bit",
       10,
       14,
       bits_of(0b101, 3),
       {{10, 14, {1}}, {10, 15, {0}}, {11, 0, {1}}}},
      {"sixteen from bit 0: one word write", 10, 0, bits_of(0x8001, 16), {{10, -1, {0x8001}}}},
      {"sixteen not from bit 0: sixteen bit writes", 10, 1, bits_of(0xFFFF, 16), {}},
      {"a word and a tail", 7, 0, bits_of(0x3FFFF, 18), {{7, -1, {0xFFFF}}, {8, 0, {1}}, {8, 1, {1}}}},
      {"a head, then a whole word once aligned", 7, 15, bits_of(0x1FFFF, 17), {{7, 15, {1}}, {8, -1, {0xFFFF}}}},
  };
  for (const Row& row : rows) {
    const auto pieces = CutBits(row.word, row.bit, row.bits);
    if (row.pieces.empty()) {
      EXPECT_EQ(pieces.size(), row.bits.size()) << row.name;
      for (const WritePiece& p : pieces) EXPECT_GE(p.bit, 0) << row.name;
    } else {
      EXPECT_EQ(pieces, row.pieces) << row.name;
    }
  }
}

}  // namespace
}  // namespace gw
