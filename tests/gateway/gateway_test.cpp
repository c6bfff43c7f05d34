// hostlink-gateway's pure parts: the scan planner against an exhaustive
// search, the Modbus map, the tag cache's qualities and notifications.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <random>

#include "cache.h"
#include "modbus_map.h"
#include "network.h"
#include "plan.h"
#include "word_values.h"

namespace gw {
namespace {

ScanTag WordTag(int offset, int count, int unit = 0, int period = 1000) {
  ScanTag tag;
  tag.unit = unit;
  tag.address.plc_id = uint32_t(unit);
  tag.address.area = 'D';
  tag.address.offset = offset;
  tag.address.bit = -1;
  tag.address.width = 16;
  tag.gate_type = KIV_GATE_16BIT_0;
  tag.count = count;
  tag.period_ms = period;
  return tag;
}

// The cheapest cover of sorted tags by consecutive groups, by trying every
// split (2^(n-1) of them): independent of the planner's recurrence.
double BestByExhaustion(const LineTiming& timing, std::vector<ScanTag> tags) {
  std::sort(tags.begin(), tags.end(),
            [](const ScanTag& a, const ScanTag& b) { return a.address.offset < b.address.offset; });
  const size_t n = tags.size();
  double best = 1e9;
  for (uint32_t cuts = 0; cuts < (1u << (n - 1)); ++cuts) {
    double total = 0;
    size_t begin = 0;
    for (size_t i = 0; i < n; ++i) {
      if (i + 1 == n || (cuts >> i & 1)) {
        int end = 0;
        for (size_t k = begin; k <= i; ++k) end = std::max(end, tags[k].address.offset + tags[k].count);
        const int span = end - tags[begin].address.offset;
        total += span > kMaxReadWords ? 1e6 : ReadCost(timing, span);
        begin = i + 1;
      }
    }
    best = std::min(best, total);
  }
  return best;
}

TEST(Plan, ReadCostCountsCharactersAndFrames) {
  // 9600 baud, 7E2: 11 bits a character.
  const LineTiming timing{{9600, 7, 2, hltools::Parity::Even}, 0, 0};
  const double ct = 11.0 / 9600;
  // One word: 17 command characters, a reply of 7 + 4 + FCS 2 + "*" CR 2.
  EXPECT_NEAR(ReadCost(timing, 1), (17 + 15) * ct, 1e-12);
  // 31 words need a second frame: its FCS, CR, and the host's CR.
  EXPECT_NEAR(ReadCost(timing, 31) - ReadCost(timing, 30), (4 + 2 + 1 + 1) * ct, 1e-12);
  const LineTiming slow_plc{{9600, 7, 2, hltools::Parity::Even}, 10, 5};
  EXPECT_NEAR(ReadCost(slow_plc, 31) - ReadCost(timing, 31), 2 * 0.015, 1e-12);
}

TEST(Plan, MatchesExhaustiveSearchOnRandomTags) {
  std::mt19937 random(7);
  for (const int baud : {1200, 9600, 57600}) {
    for (const int turnaround : {0, 2, 20}) {
      const LineTiming timing{{baud, 7, 2, hltools::Parity::Even}, 0, turnaround};
      for (int round = 0; round < 20; ++round) {
        std::vector<ScanTag> tags;
        const int n = 1 + int(random() % 10);
        for (int i = 0; i < n; ++i) tags.push_back(WordTag(int(random() % 700), 1 + int(random() % 40)));
        const auto plan = PlanScan(timing, tags);
        EXPECT_NEAR(PlanCost(plan), BestByExhaustion(timing, tags), 1e-9) << "baud " << baud << " round " << round;
        // Every tag is read by exactly one block that covers it.
        std::vector<int> covered(tags.size());
        for (const ScanBlock& block : plan) {
          EXPECT_LE(block.count, kMaxReadWords);
          for (size_t t : block.tags) {
            ++covered[t];
            EXPECT_GE(tags[t].address.offset, block.first);
            EXPECT_LE(tags[t].address.offset + tags[t].count, block.first + block.count);
          }
        }
        for (int c : covered) EXPECT_EQ(c, 1);
      }
    }
  }
}

// Tags of the kinds a block read carries, placed by their words.
enum class Kind { Word, Bit, Float, Long, LongBcd, Text4, Flag, Text3, SetValue };

ScanTag Make(Kind kind, int word, int count = 1, int period = 1000, int unit = 0) {
  ScanTag tag = WordTag(word, count, unit, period);
  switch (kind) {
    case Kind::Word: break;
    case Kind::Bit:
      tag.address.bit = 3;
      tag.gate_type = KIV_GATE_DIGITAL;
      break;
    case Kind::Float:  // an element offset: two words each
    case Kind::Long:
    case Kind::LongBcd:
      tag.address.area = 'D' | uint32_t(kind == Kind::Float ? 'F' : kind == Kind::Long ? 'L' : 'B') << 8;
      tag.address.offset = word / 2;
      tag.address.width = 32;
      tag.gate_type = kind == Kind::Float ? KIV_GATE_FLOAT : KIV_GATE_32BIT_4;
      break;
    case Kind::Text4:  // four characters, two words an element
    case Kind::Text3:
      tag.address.area = 'D' | 'S' << 8 | uint32_t(kind == Kind::Text4 ? 4 : 3) << 16;
      tag.address.offset = kind == Kind::Text4 ? word / 2 : word;
      tag.gate_type = KIV_GATE_STRING;
      break;
    case Kind::Flag:
      tag.address.area = '#' | '0' << 8;
      tag.gate_type = KIV_GATE_DIGITAL;
      break;
    case Kind::SetValue: tag.address.area = '#' | '1' << 8; break;
  }
  return tag;
}

struct Expected {
  ReadKind kind;
  int first, count, period_ms;
  std::vector<size_t> tags;
};

TEST(Plan, ReadsEachWordOnceAtItsFastestTagsPeriod) {
  const struct {
    const char* name;
    std::vector<ScanTag> tags;
    std::vector<Expected> plan;
  } cases[] = {
      {"interleaved periods: one read at the faster period",
       {Make(Kind::Word, 100, 1, 1000), Make(Kind::Word, 101, 1, 2000), Make(Kind::Word, 102, 1, 1000),
        Make(Kind::Word, 103, 1, 2000)},
       {{ReadKind::Words, 100, 4, 1000, {0, 1, 2, 3}}}},
      {"a slow tag inside a fast span rides along",
       {Make(Kind::Word, 100, 1, 100), Make(Kind::Word, 102, 1, 5000), Make(Kind::Word, 104, 1, 100)},
       {{ReadKind::Words, 100, 5, 100, {0, 1, 2}}}},
      {"a slow tag far away keeps its own period",
       {Make(Kind::Word, 100, 1, 100), Make(Kind::Word, 300, 1, 5000)},
       {{ReadKind::Words, 100, 1, 100, {0}}, {ReadKind::Words, 300, 1, 5000, {1}}}},
      {"floats, longs, long BCD and even strings inside the word block",
       {Make(Kind::Word, 100), Make(Kind::Float, 102, 1, 500), Make(Kind::Long, 104), Make(Kind::LongBcd, 106),
        Make(Kind::Text4, 108), Make(Kind::Bit, 110)},
       {{ReadKind::Words, 100, 11, 500, {0, 1, 2, 3, 4, 5}}}},
      {"overlapping tags share one read, at the faster period",
       {Make(Kind::Word, 100, 4, 1000), Make(Kind::Float, 102, 1, 200)},
       {{ReadKind::Words, 100, 4, 200, {0, 1}}}},
      {"completion flags of a unit in one TC status read",
       {Make(Kind::Flag, 5), Make(Kind::Flag, 1, 1, 500), Make(Kind::Flag, 9, 2)},
       {{ReadKind::Flags, 1, 10, 500, {1, 0, 2}}}},
      {"odd strings, set values and a tag wider than a read through their gates",
       {Make(Kind::Text3, 100), Make(Kind::SetValue, 5), Make(Kind::Word, 0, 600)},
       {{ReadKind::Gate, 100, 1, 1000, {0}}, {ReadKind::Gate, 5, 1, 1000, {1}}, {ReadKind::Gate, 0, 600, 1000, {2}}}},
      {"units apart",
       {Make(Kind::Word, 100, 1, 1000, 0), Make(Kind::Word, 101, 1, 1000, 1)},
       {{ReadKind::Words, 100, 1, 1000, {0}}, {ReadKind::Words, 101, 1, 1000, {1}}}},
  };
  const LineTiming timing;
  for (const auto& c : cases) {
    const auto plan = PlanScan(timing, c.tags);
    ASSERT_EQ(plan.size(), c.plan.size()) << c.name;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].kind, c.plan[i].kind) << c.name << " read " << i;
      EXPECT_EQ(plan[i].first, c.plan[i].first) << c.name << " read " << i;
      EXPECT_EQ(plan[i].count, c.plan[i].count) << c.name << " read " << i;
      EXPECT_EQ(plan[i].period_ms, c.plan[i].period_ms) << c.name << " read " << i;
      EXPECT_EQ(plan[i].tags, c.plan[i].tags) << c.name << " read " << i;
    }
  }
}

TEST(Plan, LoadCountsEachReadAtItsPeriod) {
  const LineTiming timing;
  const std::vector<ScanTag> tags = {Make(Kind::Word, 100, 1, 1000), Make(Kind::Word, 101, 1, 2000),
                                     Make(Kind::Word, 102, 1, 1000), Make(Kind::Word, 103, 1, 2000)};
  EXPECT_NEAR(PlanLoad(PlanScan(timing, tags)), ReadCost(timing, 4), 1e-12);
  const std::vector<ScanBlock> two = {{0, 500, ReadKind::Words, Area::DM, 0, 1, {}, 0.010},
                                      {0, 2000, ReadKind::Gate, Area::DM, 0, 1, {}, 0.040}};
  EXPECT_NEAR(PlanLoad(two), 0.020 + 0.020, 1e-12);
  EXPECT_NEAR(LongestRead(two), 0.040, 1e-12);
}

// The least load by trying every grouping of the tags into reads (every
// partition of the set): a group is one read from its first word to its
// last at the shortest period in it; groups of one unit and area must not
// share a word. Knows the tags only by the words the test placed them on.
struct Placed {
  int unit, group;  // group: 0 words, 1 flags
  int first, count, period;
};
double LeastLoadByExhaustion(const LineTiming& timing, const std::vector<Placed>& tags) {
  const size_t n = tags.size();
  std::vector<size_t> label(n, 0);
  double best = 1e30;
  for (;;) {
    const size_t groups = 1 + *std::max_element(label.begin(), label.end());
    struct Read {
      int unit = -1, group = -1, begin = 1 << 30, end = -1, period = 1 << 30;
      bool mixed = false;
    };
    std::vector<Read> reads(groups);
    for (size_t i = 0; i < n; ++i) {
      Read& r = reads[label[i]];
      if (r.unit >= 0 && (r.unit != tags[i].unit || r.group != tags[i].group)) r.mixed = true;
      r.unit = tags[i].unit;
      r.group = tags[i].group;
      r.begin = std::min(r.begin, tags[i].first);
      r.end = std::max(r.end, tags[i].first + tags[i].count);
      r.period = std::min(r.period, tags[i].period);
    }
    bool valid = true;
    double load = 0;
    for (size_t a = 0; a < groups && valid; ++a) {
      const int chars = (reads[a].end - reads[a].begin) * (reads[a].group == 1 ? 1 : 4);
      valid = !reads[a].mixed && chars <= kMaxReadChars;
      for (size_t b = a + 1; b < groups && valid; ++b)
        valid = reads[a].unit != reads[b].unit || reads[a].group != reads[b].group || reads[a].end <= reads[b].begin ||
                reads[b].end <= reads[a].begin;
      load += ReadCostChars(timing, chars) * 1000.0 / reads[a].period;
    }
    if (valid) best = std::min(best, load);
    // The next restricted growth string: label[i] <= 1 + max(label[0..i-1]).
    size_t i = n;
    while (i-- > 1) {
      const size_t top = *std::max_element(label.begin(), label.begin() + long(i));
      if (label[i] <= top) {
        ++label[i];
        std::fill(label.begin() + long(i) + 1, label.end(), 0);
        break;
      }
    }
    if (i == 0 || i == size_t(-1)) break;
  }
  return best;
}

TEST(Plan, MatchesExhaustiveSearchAcrossPeriodsAndKinds) {
  std::mt19937 random(31);
  const int periods[] = {100, 250, 500, 1000, 2000, 5000};
  const Kind kinds[] = {Kind::Word, Kind::Bit, Kind::Float, Kind::Long, Kind::LongBcd, Kind::Text4, Kind::Flag};
  for (const int baud : {1200, 9600, 57600}) {
    const LineTiming timing{{baud, 7, 2, hltools::Parity::Even}, 0, 2};
    for (int round = 0; round < 60; ++round) {
      std::vector<ScanTag> tags;
      std::vector<Placed> placed;
      const int n = 1 + int(random() % 8);
      for (int i = 0; i < n; ++i) {
        const Kind kind = kinds[random() % std::size(kinds)];
        const int unit = int(random() % 2);
        const int period = periods[random() % std::size(periods)];
        int word = int(random() % 160);
        int count = 1 + int(random() % 3);
        if (kind == Kind::Bit) count = 1;
        int words = count;
        if (kind == Kind::Float || kind == Kind::Long || kind == Kind::LongBcd || kind == Kind::Text4) {
          word -= word % 2;  // element offsets of two-word elements
          words = 2 * count;
        }
        tags.push_back(Make(kind, word, count, period, unit));
        placed.push_back({unit, kind == Kind::Flag ? 1 : 0, word, words, period});
      }
      const auto plan = PlanScan(timing, tags);
      EXPECT_NEAR(PlanLoad(plan), LeastLoadByExhaustion(timing, placed), 1e-9) << "baud " << baud << " round " << round;
      // Every tag is read by exactly one read that covers it, no faster
      // than asked; no word of a unit's area is read twice.
      std::vector<int> covered(tags.size());
      for (const ScanBlock& block : plan) {
        for (size_t t : block.tags) {
          ++covered[t];
          EXPECT_GE(placed[t].first, block.first);
          EXPECT_LE(placed[t].first + placed[t].count, block.first + block.count);
          EXPECT_LE(block.period_ms, tags[t].period_ms);
        }
        for (const ScanBlock& other : plan) {
          if (&other != &block && other.unit == block.unit && other.kind == block.kind) {
            EXPECT_TRUE(other.first + other.count <= block.first || block.first + block.count <= other.first);
          }
        }
      }
      for (int c : covered) EXPECT_EQ(c, 1);
    }
  }
}

// Values inside word blocks, from words as the PLC keeps them (the first
// word of a 32-bit value holds its low half; a BCD float's exponent and
// first three digits are in its second word).
TEST(WordValues, DecodesTypedTagsAsTheDriversReadWould) {
  const struct {
    const char* name;
    ScanTag tag;
    int float_format;
    std::vector<uint16_t> words;
    std::vector<double> numbers;
    std::string text, error;
  } cases[] = {
      {"IEEE float", Make(Kind::Float, 0), KIV_FLOAT_IEEE, {0x0000, 0x3FC0}, {1.5}, "", ""},
      {"IEEE floats in a block", Make(Kind::Float, 0, 2), KIV_FLOAT_IEEE, {0, 0x3FC0, 0, 0xC000}, {1.5, -2.0}, "", ""},
      {"BCD float 12.5", Make(Kind::Float, 0), KIV_FLOAT_BCD, {0x0000, 0x2125}, {12.5}, "", ""},
      {"BCD float 0.0125", Make(Kind::Float, 0), KIV_FLOAT_BCD, {0x0000, 0x9125}, {0.0125f}, "", ""},
      {"IEEE words are no BCD float",
       Make(Kind::Float, 0),
       KIV_FLOAT_BCD,
       {0x0000, 0x3FC0},
       {},
       "",
       "invalid BCD float"},
      {"long -2", Make(Kind::Long, 0), KIV_FLOAT_BCD, {0xFFFE, 0xFFFF}, {-2}, "", ""},
      {"long 70000", Make(Kind::Long, 0), KIV_FLOAT_BCD, {0x1170, 0x0001}, {70000}, "", ""},
      {"long BCD", Make(Kind::LongBcd, 0), KIV_FLOAT_BCD, {0x5678, 0x1234}, {12345678}, "", ""},
      {"long BCD with a hex digit", Make(Kind::LongBcd, 0), KIV_FLOAT_BCD, {0x000A, 0}, {}, "", "invalid BCD long"},
      {"string", Make(Kind::Text4, 0), KIV_FLOAT_BCD, {0x4142, 0x4344}, {}, "ABCD", ""},
      {"string up to its NUL", Make(Kind::Text4, 0), KIV_FLOAT_BCD, {0x4100, 0x4344}, {}, "A", ""},
      {"string block: no text", Make(Kind::Text4, 0, 2), KIV_FLOAT_BCD, {0x4142, 0x4344, 0x4546, 0x4748}, {}, "", ""},
      {"words", Make(Kind::Word, 0, 2), KIV_FLOAT_BCD, {7, 0xFFFF}, {7, 65535}, "", ""},
      {"bit 3", Make(Kind::Bit, 0), KIV_FLOAT_BCD, {0x0008}, {1}, "", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(size_t(BlockSpanOf(c.tag)->count), c.words.size()) << c.name;
    const WordValue value = DecodeWords(c.tag, c.float_format, c.words.data());
    EXPECT_EQ(value.error, c.error) << c.name;
    if (!c.error.empty()) continue;
    EXPECT_EQ(value.numbers, c.numbers) << c.name;
    EXPECT_EQ(value.text, c.text) << c.name;
  }
}

TEST(Plan, BlockReadsStayWithinOneTransaction) {
  std::vector<ScanTag> tags;
  for (int i = 0; i < 700; ++i) tags.push_back(WordTag(i, 1));
  const auto plan = PlanScan(LineTiming{}, tags);
  int words = 0;
  for (const ScanBlock& block : plan) {
    EXPECT_LE(block.count, kMaxReadWords);
    words += block.count;
  }
  EXPECT_EQ(words, 700);
  EXPECT_EQ(plan.size(), 2u);
}

TEST(ModbusMap, ResolvesAcrossEntriesAndRefusesGaps) {
  ModbusTarget target;
  MapEntry dm{ModbusTable::HoldingRegisters, 100, 50, Area::DM, 1000, false, {}};
  MapEntry ir{ModbusTable::HoldingRegisters, 150, 10, Area::IR, 10, true, {}};
  MapEntry coils{ModbusTable::Coils, 0, 40, Area::HR, 5, false, {}};
  target.map = {dm, ir, coils};
  std::vector<MapPiece> pieces;
  ASSERT_TRUE(ModbusMap::Resolve(target, ModbusTable::HoldingRegisters, 148, 4, &pieces));
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].word, 1048);
  EXPECT_EQ(pieces[0].count, 2);
  EXPECT_EQ(pieces[1].area, Area::IR);
  EXPECT_EQ(pieces[1].word, 10);
  EXPECT_EQ(pieces[1].offset, 2);
  EXPECT_TRUE(pieces[1].read_only);
  EXPECT_FALSE(ModbusMap::Resolve(target, ModbusTable::HoldingRegisters, 155, 10, &pieces));  // runs past 159
  EXPECT_FALSE(ModbusMap::Resolve(target, ModbusTable::HoldingRegisters, 99, 1, &pieces));
  EXPECT_FALSE(ModbusMap::Resolve(target, ModbusTable::InputRegisters, 100, 1, &pieces));
  ASSERT_TRUE(ModbusMap::Resolve(target, ModbusTable::Coils, 17, 3, &pieces));
  EXPECT_EQ(pieces[0].word, 6);
  EXPECT_EQ(pieces[0].bit, 1);
  ASSERT_TRUE(ModbusMap::Resolve(target, ModbusTable::HoldingRegisters, 9999, 1, &pieces) == false);
  target.map = ModbusMap::DefaultMap();
  ASSERT_TRUE(ModbusMap::Resolve(target, ModbusTable::HoldingRegisters, 9999, 1, &pieces));
  EXPECT_EQ(pieces[0].word, 9999);
  EXPECT_FALSE(ModbusMap::Resolve(target, ModbusTable::HoldingRegisters, 9999, 2, &pieces));
}

sockaddr_storage Peer(const char* text) {
  sockaddr_storage peer{};
  if (std::strchr(text, ':')) {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(peer);
    v6.sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
  } else {
    auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
    v4.sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
  }
  return peer;
}

// The allow-list: what the loader takes is what the server matches.
TEST(Network, AllowListEntriesAndPeers) {
  for (const char* bad : {"10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0.0/-1", "10.0.0.0/0008",
                          "10.0.0", "host.example", "", "/8"})
    EXPECT_FALSE(ParseNetwork(bad).has_value()) << bad;
  const struct {
    const char* network;
    const char* peer;
    bool allowed;
  } rows[] = {
      {"127.0.0.0/8", "127.1.2.3", true},
      {"127.0.0.0/8", "128.0.0.1", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"::1/128", "::1", true},
      {"::1/128", "::2", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      // An IPv4 client on an IPv6 socket is its IPv4 address.
      {"127.0.0.0/8", "::ffff:127.0.0.1", true},
      {"::ffff:0:0/96", "::ffff:127.0.0.1", false},
  };
  for (const auto& row : rows) {
    const auto network = ParseNetwork(row.network);
    ASSERT_TRUE(network.has_value()) << row.network;
    EXPECT_EQ(PeerAllowed({*network}, Peer(row.peer)), row.allowed) << row.network << " " << row.peer;
  }
  EXPECT_FALSE(PeerAllowed({}, Peer("127.0.0.1")));
  EXPECT_TRUE(IsIpAddress("::1"));
  EXPECT_TRUE(IsIpAddress("0.0.0.0"));
  EXPECT_FALSE(IsIpAddress("127.0.0.0/8"));
  EXPECT_FALSE(IsIpAddress("localhost"));
}

TEST(TagCache, QualityChangesReachSubscribersOnce) {
  TagCache cache;
  TagInfo info;
  info.line_index = 0;
  info.unit_id = 3;
  const size_t id = cache.AddTag(info);
  std::vector<std::string> seen;
  cache.Subscribe([&](const TagInfo&, const TagValue& v) {
    seen.push_back(std::string(QualityName(v.quality)) +
                   (v.numbers.empty() ? "" : ":" + std::to_string(int(v.numbers[0]))));
  });
  cache.SetTag(id, {5});
  cache.SetTag(id, {5});  // no change, no news
  cache.MarkUnitStale(0, 3, "unit does not answer");
  cache.MarkUnitStale(0, 3, "unit does not answer");
  cache.MarkUnitStale(0, 4, "another unit");
  cache.SetTag(id, {5});  // good again
  cache.FailTag(id, "refused");
  EXPECT_EQ(seen, (std::vector<std::string>{"good:5", "stale:5", "good:5", "failed:5"}));
  EXPECT_EQ(cache.value(id)->reason, "refused");
}

TEST(TagCache, AGoodTagNotRefreshedWithinThreePeriodsIsOverdue) {
  using std::chrono::milliseconds;
  struct Row {
    const char* name;
    Quality quality;
    int period_ms, since_ms;
    bool overdue;
  };
  const Row rows[] = {
      {"within three periods", Quality::Good, 100, 300, false},
      {"just beyond three periods", Quality::Good, 100, 301, true},
      {"a slow period", Quality::Good, 60000, 179999, false},
      {"not scanned at all", Quality::Good, 0, 1000000, false},
      {"already stale keeps its own reason", Quality::Stale, 100, 1000, false},
      {"failed keeps its own reason", Quality::Failed, 100, 1000, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Overdue(row.quality, row.period_ms, milliseconds(row.since_ms)), row.overdue) << row.name;

  // In the cache: only the late tag turns stale, listeners see it once,
  // and its next read makes it good again.
  TagCache cache;
  TagInfo info;
  info.line_index = 1;
  info.period_ms = 100;
  const size_t late = cache.AddTag(info);
  info.name = "slow";
  info.period_ms = 10000;
  const size_t slow = cache.AddTag(info);
  info.name = "not scanned";
  info.period_ms = 0;
  const size_t other = cache.AddTag(info);
  for (size_t id : {late, slow, other}) cache.SetTag(id, {1});
  std::vector<std::string> seen;
  cache.Subscribe([&](const TagInfo& i, const TagValue& v) {
    seen.push_back(i.name + ":" + QualityName(v.quality) + ":" + v.reason);
  });
  const auto later = std::chrono::steady_clock::now() + milliseconds(1000);
  cache.MarkOverdue(later);
  cache.MarkOverdue(later);
  EXPECT_EQ(seen, (std::vector<std::string>{":stale:overdue"}));
  EXPECT_EQ(cache.value(slow)->quality, Quality::Good);
  EXPECT_EQ(cache.value(other)->quality, Quality::Good);
  EXPECT_EQ(cache.value(late)->numbers, std::vector<double>{1});
  cache.SetTag(late, {1});
  EXPECT_EQ(cache.value(late)->quality, Quality::Good);
  EXPECT_EQ(cache.value(late)->reason, "");
}

TEST(TagCache, WordsAnswerOnlyWhenAllGoodAndYoung) {
  TagCache cache;
  const uint16_t words[3] = {1, 2, 3};
  uint16_t out[3];
  cache.SetWords(0, 0, Area::DM, 10, words, 3, false);  // not scanned: not kept
  EXPECT_FALSE(cache.GetWords(0, 0, Area::DM, 10, 3, std::chrono::hours(1), out));
  cache.SetWords(0, 0, Area::DM, 10, words, 3, true);
  EXPECT_TRUE(cache.GetWords(0, 0, Area::DM, 10, 3, std::chrono::hours(1), out));
  EXPECT_EQ(out[2], 3);
  EXPECT_FALSE(cache.GetWords(0, 0, Area::DM, 9, 2, std::chrono::hours(1), out));   // DM 9 never read
  EXPECT_FALSE(cache.GetWords(0, 0, Area::IR, 10, 1, std::chrono::hours(1), out));  // another area
  EXPECT_FALSE(cache.GetWords(0, 0, Area::DM, 10, 1, std::chrono::milliseconds(-1), out));
  cache.SetBit(0, 0, Area::DM, 10, 15, true);
  EXPECT_TRUE(cache.GetWords(0, 0, Area::DM, 10, 1, std::chrono::hours(1), out));
  EXPECT_EQ(out[0], 0x8001);
  const uint16_t newer[2] = {7, 8};
  cache.SetWords(0, 0, Area::DM, 12, newer, 2, false);  // refreshes DM 12, DM 13 stays unknown
  EXPECT_TRUE(cache.GetWords(0, 0, Area::DM, 12, 1, std::chrono::hours(1), out));
  EXPECT_EQ(out[0], 7);
  EXPECT_FALSE(cache.GetWords(0, 0, Area::DM, 13, 1, std::chrono::hours(1), out));
  cache.MarkUnitStale(0, 0, "gone");
  EXPECT_FALSE(cache.GetWords(0, 0, Area::DM, 10, 1, std::chrono::hours(1), out));
  EXPECT_FALSE(cache.GetWords(0, 0, Area::DM, 9999, 2, std::chrono::hours(1), out));  // past the area
}

TagInfo Tag(int line_index, const std::string& line, const std::string& name, const std::string& address = "000100") {
  TagInfo info;
  info.line = line;
  info.line_index = line_index;
  info.unit = "press";
  info.name = name;
  info.address = address;
  return info;
}

// A reload retires a line's tags; the new line takes back those it keeps
// (same line, unit and tag names) with their ids and values, and the rest
// are dropped with one last notice, their ids given to the next new tags.
TEST(TagCache, ReloadKeepsTagsByNameAndFreesTheRest) {
  TagCache cache;
  const size_t kept = cache.AddTag(Tag(0, "line1", "speed"));
  const size_t moved = cache.AddTag(Tag(0, "line1", "level", "000101"));
  const size_t gone = cache.AddTag(Tag(0, "line1", "old"));
  const size_t other = cache.AddTag(Tag(1, "line2", "speed"));
  cache.SetTag(kept, {42});
  cache.SetTag(moved, {7});
  cache.SetTag(gone, {9});
  cache.SetTag(other, {1});
  const uint64_t kept_changes = cache.value(kept)->changes;
  std::vector<std::string> seen;
  cache.Subscribe([&](const TagInfo& info, const TagValue& v) {
    seen.push_back(info.name + " " + QualityName(v.quality) + " " + v.reason + (info.retired ? " retired" : ""));
  });

  cache.RetireLine(0);
  EXPECT_FALSE(cache.FindTag("line1", "press", "speed").has_value());  // retired: not found for writes
  // The line comes back as line index 1 (lines were reordered); line2's
  // "speed" is another tag and stays as it is.
  EXPECT_EQ(cache.AddTag(Tag(1, "line1", "speed")), kept);
  EXPECT_EQ(cache.AddTag(Tag(1, "line1", "level", "000102")), moved);
  const size_t added = cache.AddTag(Tag(1, "line1", "new"));
  EXPECT_NE(added, gone);  // not freed yet: a new tag never takes a retired one's id
  cache.DropRetired();

  const TagValue k = *cache.value(kept);
  EXPECT_EQ(k.quality, Quality::Good);
  EXPECT_EQ(k.numbers, std::vector<double>{42});
  EXPECT_EQ(k.changes, kept_changes);
  EXPECT_EQ(cache.tag(kept)->line_index, 1);
  EXPECT_FALSE(cache.tag(kept)->retired);
  // Another address: the old value would be another word's.
  EXPECT_EQ(cache.value(moved)->quality, Quality::Stale);
  EXPECT_EQ(cache.value(moved)->reason, "not read yet");
  EXPECT_TRUE(cache.value(moved)->numbers.empty());
  EXPECT_EQ(cache.value(other)->numbers, std::vector<double>{1});
  EXPECT_EQ(*cache.FindTag("line1", "press", "speed"), kept);
  EXPECT_EQ(*cache.FindTag("line2", "press", "speed"), other);
  // The dropped tag's last word, then nothing of it is left.
  EXPECT_EQ(seen, std::vector<std::string>{"old stale removed by a reload retired"});
  EXPECT_FALSE(cache.tag(gone).has_value());
  EXPECT_FALSE(cache.value(gone).has_value());
  EXPECT_FALSE(cache.FindTag("line1", "press", "old").has_value());
  EXPECT_EQ(cache.TagCount(), 4u);
  EXPECT_EQ(cache.tags().size(), 4u);
  // The next new tag takes the freed id: ids stay as few as the tags.
  cache.RetireLine(1);
  EXPECT_EQ(cache.AddTag(Tag(1, "line1", "speed")), kept);
  EXPECT_EQ(cache.AddTag(Tag(1, "line1", "level", "000102")), moved);
  EXPECT_EQ(cache.AddTag(Tag(1, "line1", "new")), added);
  EXPECT_EQ(cache.AddTag(Tag(1, "line2", "speed")), other);
  EXPECT_EQ(cache.AddTag(Tag(1, "line1", "newer")), gone);
  cache.DropRetired();
  EXPECT_EQ(cache.TagCount(), 5u);
  EXPECT_EQ(cache.SlotCount(), 5u);
  EXPECT_EQ(cache.value(moved)->reason, "not read yet");  // still the same reading: nothing new
}

}  // namespace
}  // namespace gw
