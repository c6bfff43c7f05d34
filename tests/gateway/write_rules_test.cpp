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
    // Bits past the pattern's 32 are OFF.
    for (int i = 0; i < n; ++i) bits[size_t(i)] = i < 32 && ((pattern >> i) & 1u) != 0;
    return bits;
  };
  struct Row {
    const char* name;
    int word, bit;
    std::vector<bool> bits;
    std::vector<WritePiece> pieces;
    int max_words = 541;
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
      {"whole words in a row: one block write", 20, 0, bits_of(0xFFFF0001, 32), {{20, -1, {0x0001, 0xFFFF}}}},
      {"a head, whole words, a tail",
       3,
       15,
       [] {
         std::vector<bool> b(34, true);
         b[1] = false;  // word 4 bit 0
         return b;
       }(),
       {{3, 15, {1}}, {4, -1, {0xFFFE, 0xFFFF}}, {6, 0, {1}}}},
      {"blocks no longer than the driver takes", 0, 0, bits_of(0, 48), {{0, -1, {0, 0}}, {2, -1, {0}}}, 2},
  };
  for (const Row& row : rows) {
    const auto pieces = CutBits(row.word, row.bit, row.bits, row.max_words);
    if (row.pieces.empty()) {
      EXPECT_EQ(pieces.size(), row.bits.size()) << row.name;
      for (const WritePiece& p : pieces) EXPECT_GE(p.bit, 0) << row.name;
    } else {
      EXPECT_EQ(pieces, row.pieces) << row.name;
    }
  }
}

TEST(WriteRules, TheLongestCoilWriteIsOneTransaction) {
  // 1968 coils (the most one request carries) from bit 0 are 123 words.
  std::vector<bool> bits(1968);
  for (size_t i = 0; i < bits.size(); i += 3) bits[i] = true;
  const auto pieces = CutBits(100, 0, bits, 541);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].word, 100);
  EXPECT_EQ(pieces[0].bit, -1);
  ASSERT_EQ(pieces[0].words.size(), 123u);
  // Every third coil on: word 0 has bits 0, 3, ..., 15; word 1 starts at
  // coil 16 (off), so its bit 2 (coil 18) is the first on.
  EXPECT_EQ(pieces[0].words[0], 0x9249);
  EXPECT_EQ(pieces[0].words[1], 0x4924);
  EXPECT_EQ(pieces[0].words[122], 0x2492);  // coil 1952: 1952 % 3 == 2, so bit 1 (coil 1953) is on
}

TEST(WriteRules, WriteTimeCountsTransactionsWordsAndTheModeReads) {
  const WriteCosts costs{100, 2};
  struct Row {
    const char* name;
    std::vector<WritePiece> pieces;
    double ms;
  };
  const Row rows[] = {
      {"nothing but the mode reads", {}, 200},
      {"one block of 123 words", {{0, -1, std::vector<uint16_t>(123)}}, 200 + 100 + 246},
      {"one bit: the driver reads, then writes", {{0, 3, {1}}}, 200 + 200},
      {"a bit and a word", {{0, 15, {1}}, {1, -1, {7}}}, 200 + 200 + 102},
  };
  for (const Row& row : rows) EXPECT_DOUBLE_EQ(WriteTimeMs(row.pieces, costs), row.ms) << row.name;
}

TEST(WriteRules, TheMeasuredFixedCostFollowsTheLineButNotBelowItsFloor) {
  const WriteCosts costs{100, 2};
  struct Row {
    const char* name;
    double estimate, elapsed;
    int words;
    bool bit;
    double floor, folded;
  };
  const Row rows[] = {
      {"a block: its words' wire time is not fixed cost", 100, 346, 123, false, 10, 0.75 * 100 + 0.25 * 100},
      {"a slower line pulls the estimate up", 100, 500, 0, false, 10, 200},
      {"a bit write is two transactions", 100, 300, 1, true, 10, 0.75 * 100 + 0.25 * 150},
      {"never below the floor", 20, 0, 1, false, 15, 15},
  };
  for (const Row& row : rows)
    EXPECT_DOUBLE_EQ(FoldWriteCost(row.estimate, row.elapsed, row.words, row.bit, costs, row.floor), row.folded)
        << row.name;
}

}  // namespace
}  // namespace gw
