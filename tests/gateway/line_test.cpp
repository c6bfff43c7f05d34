// The line scheduler against the in-process simulator, through the real
// driver: many threads at once (run under ThreadSanitizer too), joined
// reads, demotion, the write rules and the RUN to MONITOR count.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <random>
#include <thread>

#include "config.h"
#include "driver.h"
#include "gate_value.h"
#include "line.h"
#include "simulator.h"

namespace gw {
namespace {

using std::chrono::seconds;

class LineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hlsim::Options options;
    options.units = {0, 1};
    sim_ = std::make_unique<hlsim::Simulator>(options);
    sim_->Start();
    InstallDriverLog();  // driver lines only with the gateway's -v
    std::string error;
    entry_ = LoadDriver(&error);
    ASSERT_NE(entry_, nullptr) << error;
  }
  void StartLine(std::vector<UnitConfig> units = {}) {
    LineConfig config;
    config.name = "test";
    config.port = sim_->port_name();
    config.reply_timeout_ms = 200;
    config.backoff_min_ms = 300;
    config.backoff_max_ms = 600;
    if (units.empty()) {
      units.resize(2);
      units[0].id = 0;
      units[0].name = "u0";
      units[1].id = 1;
      units[1].name = "u1";
    }
    config.units = units;
    line_ = std::make_unique<LineScheduler>(0, config, entry_, &cache_);
    line_->Start();
  }
  void TearDown() override {
    if (line_) line_->Stop();
    sim_->Stop();
  }
  // Submits through `submit` and waits (bounded) for the outcome.
  Outcome Wait(const std::function<void(Done)>& submit) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    auto future = promise->get_future();
    submit([promise](const Outcome& o) { promise->set_value(o); });
    if (future.wait_for(seconds(30)) != std::future_status::ready) return {Status::Stopped, "no outcome in 30 s", {}};
    return future.get();
  }
  Outcome Read(int unit, int first, int count) {
    return Wait([&](Done d) { line_->ReadWords(unit, Area::DM, first, count, d); });
  }
  Outcome Write(int unit, Area area, int first, std::vector<uint16_t> words) {
    return Wait([&](Done d) { line_->WriteWords(unit, area, first, words, d); });
  }

  std::unique_ptr<hlsim::Simulator> sim_;
  KivMainFn entry_ = nullptr;
  TagCache cache_;
  std::unique_ptr<LineScheduler> line_;
};

TEST_F(LineTest, ManyThreadsEveryAcknowledgedWriteLandsAndReadsSeeOnlyHeldValues) {
  sim_->SetMode(0, hlsim::Mode::Monitor);
  StartLine();
  constexpr int kThreads = 5, kWrites = 10;  // each write costs the driver's 100 ms abort pause
  std::vector<std::thread> threads;
  std::atomic<int> acknowledged{0}, bad_reads{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::mt19937 random{unsigned(t)};
      for (int i = 0; i < kWrites; ++i) {
        // Thread t owns DM 100t..100t+14 and writes 1000t + i there.
        const Outcome w = Write(0, Area::DM, 100 * t + i, {uint16_t(1000 * t + i + 1)});
        if (w.status == Status::Ok) ++acknowledged;
        // Any word read is 0 (never written) or the one value written there.
        const int first = int(random() % 600);
        const Outcome r = Read(0, first, 1 + int(random() % 20));
        for (size_t k = 0; k < r.words.size(); ++k) {
          const int word = first + int(k);
          const uint16_t expected =
              word % 100 < kWrites && word / 100 < kThreads ? uint16_t(1000 * (word / 100) + word % 100 + 1) : 0;
          if (r.words[k] != 0 && r.words[k] != expected) ++bad_reads;
        }
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(acknowledged, kThreads * kWrites);
  EXPECT_EQ(bad_reads, 0);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kWrites; ++i) EXPECT_EQ(sim_->GetWord(0, hlsim::Area::DM, 100 * t + i), 1000 * t + i + 1);
}

TEST_F(LineTest, ReadsWaitingTogetherAreJoinedAndEachGetsItsOwnWords) {
  for (int i = 0; i < 200; ++i) sim_->SetWord(0, hlsim::Area::DM, i, uint16_t(3 * i));
  StartLine();
  // The first read's reply is late, so the others queue up behind it.
  sim_->ArmFault({hlsim::FaultKind::LateReply, "RD", 1, 1.0, 0x15, 150, -1});
  sim_->ResetCounters();
  auto first = std::async(std::launch::async, [&] { return Read(0, 500, 1); });
  ASSERT_TRUE(sim_->WaitForCommands(1, 10000));
  std::vector<std::future<Outcome>> waiting;
  std::vector<std::pair<int, int>> ranges;
  for (int i = 0; i < 12; ++i) ranges.push_back({10 * i, 12});  // each overlaps the next
  ranges.push_back({121, 5});                                   // adjoins the last: 120..131 ends at 131
  for (auto [begin, count] : ranges)
    waiting.push_back(std::async(std::launch::async, [this, begin, count] { return Read(0, begin, count); }));
  EXPECT_EQ(first.get().status, Status::Ok);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const Outcome o = waiting[i].get();
    ASSERT_EQ(o.status, Status::Ok) << o.message;
    ASSERT_EQ(int(o.words.size()), ranges[i].second);
    for (int k = 0; k < ranges[i].second; ++k) EXPECT_EQ(o.words[size_t(k)], 3 * (ranges[i].first + k));
  }
  // Threads may reach the queue after the late reply; the joined read
  // still takes far fewer transactions than the 13 requests.
  EXPECT_LE(sim_->counters().commands_by_header["RD"], 5u);
}

TEST_F(LineTest, SilentUnitIsDemotedWithoutHoldingUpTheOtherAndComesBack) {
  StartLine();
  sim_->ArmFault({hlsim::FaultKind::NoReply, "", -1, 1.0, 0x15, 0, 1});
  EXPECT_EQ(Read(1, 0, 1).status, Status::NoAnswer);
  EXPECT_TRUE(line_->UnitDemoted(1));
  const uint64_t commands = sim_->counters().commands;
  EXPECT_EQ(Read(1, 0, 1).status, Status::Demoted);  // answered without the line
  EXPECT_EQ(sim_->counters().commands, commands);
  sim_->SetWord(0, hlsim::Area::DM, 7, 77);
  const Outcome other = Read(0, 7, 1);
  ASSERT_EQ(other.status, Status::Ok);
  EXPECT_EQ(other.words[0], 77);
  EXPECT_EQ(line_->counters().demoted_units, 1);
  sim_->ClearFaults();
  Outcome back;
  for (int i = 0; i < 100 && back.words.empty(); ++i) {
    back = Read(1, 0, 1);
    if (back.status != Status::Ok) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(back.status, Status::Ok);
  EXPECT_FALSE(line_->UnitDemoted(1));
  EXPECT_EQ(line_->counters().demoted_units, 0);
  EXPECT_EQ(line_->counters().demotions, 1u);
}

TEST_F(LineTest, AWriteTheLineCannotStartByItsDeadlineIsNeverSent) {
  sim_->SetMode(0, hlsim::Mode::Monitor);
  StartLine();
  // A slow reply holds the line; the write behind it expires unsent.
  sim_->ArmFault({hlsim::FaultKind::LateReply, "RD", 1, 1.0, 0x15, 150, -1});
  auto slow = std::async(std::launch::async, [&] { return Read(0, 0, 1); });
  ASSERT_TRUE(sim_->WaitForCommands(1, 10000));
  const Outcome late = Wait([&](Done d) {
    line_->WriteWords(0, Area::DM, 9, {99}, d, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
  });
  EXPECT_EQ(late.status, Status::NoAnswer);
  EXPECT_EQ(slow.get().status, Status::Ok);
  const Outcome later = Read(0, 9, 1);  // the line is free again, and DM 9 untouched
  ASSERT_EQ(later.status, Status::Ok);
  EXPECT_EQ(later.words[0], 0);
}

TEST_F(LineTest, WriteRulesAndTheRunToMonitorCount) {
  std::vector<UnitConfig> units(2);
  units[0].id = 0;
  units[0].name = "u0";
  units[0].read_only_areas = {Area::IR};
  DriverChannel parser(entry_, 9);
  for (const auto& [text, type, writable] :
       {std::tuple{"000300", KIV_GATE_16BIT_0, true}, std::tuple{"000301", KIV_GATE_16BIT_0, false},
        std::tuple{"000302F", KIV_GATE_FLOAT, true}, std::tuple{"00SW", KIV_GATE_16BIT_0, true}}) {
    TagConfig tag;
    tag.address = tag.name = text;
    tag.writable = writable;
    tag.gate_type = type;
    tag.period_ms = 3600000;
    ParsedGate gate;
    ASSERT_EQ(parser.Parse(text, type, 1, &gate), KIV_OK) << parser.message();
    tag.parsed = gate.address;
    units[0].tags.push_back(tag);
  }
  units[1].id = 1;
  units[1].name = "u1";
  units[1].read_only = true;
  StartLine(units);
  EXPECT_EQ(Write(0, Area::IR, 5, {1}).status, Status::NotAllowed);
  EXPECT_EQ(Write(1, Area::DM, 5, {1}).status, Status::NotAllowed);
  EXPECT_EQ(sim_->GetWord(0, hlsim::Area::IR, 5), 0);
  EXPECT_EQ(sim_->GetWord(1, hlsim::Area::DM, 5), 0);
  EXPECT_EQ(line_->counters().mode_switches, 0u);
  // Unit 00 is in RUN mode: the driver switches it to MONITOR to write.
  ASSERT_EQ(Write(0, Area::HR, 5, {0x55}).status, Status::Ok);
  EXPECT_EQ(sim_->GetWord(0, hlsim::Area::HR, 5), 0x55);
  EXPECT_EQ(sim_->GetMode(0), hlsim::Mode::Monitor);
  EXPECT_EQ(line_->counters().mode_switches, 1u);
  ASSERT_EQ(Write(0, Area::HR, 6, {0x66}).status, Status::Ok);  // already in MONITOR
  EXPECT_EQ(line_->counters().mode_switches, 1u);
  // Bits: a whole word as a word, the rest by read-modify-write.
  sim_->SetWord(0, hlsim::Area::DM, 21, 0x8000);
  std::vector<bool> bits(20, true);
  const Outcome b = Wait([&](Done d) { line_->WriteBits(0, Area::DM, 20, 14, bits, d); });
  ASSERT_EQ(b.status, Status::Ok) << b.message;
  EXPECT_EQ(sim_->GetWord(0, hlsim::Area::DM, 20), 0xC000);
  EXPECT_EQ(sim_->GetWord(0, hlsim::Area::DM, 21), 0xFFFF);
  EXPECT_EQ(sim_->GetWord(0, hlsim::Area::DM, 22), 0x0003);
  // Tags by name: writable ones only; the mode gate only with its switch.
  const auto tag_write = [&](size_t id, std::vector<double> numbers) {
    return Wait([&](Done d) { line_->WriteTag(id, numbers, "", d); }).status;
  };
  EXPECT_EQ(tag_write(0, {1234}), Status::Ok);
  EXPECT_EQ(sim_->GetWord(0, hlsim::Area::DM, 300), 1234);
  EXPECT_EQ(tag_write(1, {1}), Status::NotAllowed);
  EXPECT_EQ(sim_->GetWord(0, hlsim::Area::DM, 301), 0);
  EXPECT_EQ(tag_write(2, {1.5}), Status::Ok);  // a BCD float: the driver encodes it
  EXPECT_NE(sim_->GetWord(0, hlsim::Area::DM, 302) | sim_->GetWord(0, hlsim::Area::DM, 303), 0);
  EXPECT_EQ(tag_write(3, {0}), Status::NotAllowed);  // PROGRAM mode, without allow_mode_writes
  EXPECT_EQ(sim_->GetMode(0), hlsim::Mode::Monitor);
  // A read-only unit stays read-only while it is demoted: the client hears
  // the rule, not a retry-later.
  sim_->ArmFault({hlsim::FaultKind::NoReply, "", -1, 1.0, 0x15, 0, 1});
  EXPECT_EQ(Read(1, 0, 1).status, Status::NoAnswer);
  ASSERT_TRUE(line_->UnitDemoted(1));
  EXPECT_EQ(Write(1, Area::DM, 5, {1}).status, Status::NotAllowed);
}

// Floats, longs, long BCD values, strings and completion flags read inside
// block reads have the values the driver's own read of each tag gives
// (the oracle: each tag read alone through its gate, after the line
// stopped), on a BCD and an IEEE unit; words that hold no BCD value fail
// the tag as the driver's read does.
TEST_F(LineTest, TypedTagsReadInBlocksEqualTheirOwnReads) {
  const uint16_t words[] = {0x0000, 0x2125, 0x0000, 0x3FC0, 0xFFFE, 0xFFFF, 0x5678, 0x1234,
                            0x4142, 0x4344, 0x4546, 0x4700, 0x0007, 0x1111, 0x000A, 0x0000};
  for (int unit : {0, 1})
    for (int i = 0; i < int(std::size(words)); ++i) sim_->SetWord(unit, hlsim::Area::DM, 100 + i, words[i]);
  sim_->SetCompletionFlag(1, 3, true);
  sim_->SetCompletionFlag(1, 6, true);
  std::string text = "[[line]]\nport = \"" + sim_->port_name() + "\"\n";
  for (const char* unit : {"0\nfloat = \"bcd\"", "1\nfloat = \"ieee\""}) {
    text += std::string("[[line.unit]]\nid = ") + unit + "\n";
    const std::string u = unit[0] == '0' ? "00" : "01";
    for (const std::string& address :
         {u + "0100F", u + "0102F", u + "0104L", u + "0106B", u + "0108S04", u + "0110S04", u + "0112", u + "0114B"}) {
      text += "[[line.unit.tag]]\naddress = \"" + address + "\"\nperiod_ms = 100\n";
    }
  }
  text += "[[line.unit.tag]]\naddress = \"01V0002\"\ncount = 6\nperiod_ms = 100\n";
  GatewayConfig config;
  std::vector<std::string> errors;
  ASSERT_TRUE(ParseGatewayConfig(text, "test.toml", entry_, &config, &errors)) << errors[0];
  LineConfig line_config = config.lines[0];
  line_config.reply_timeout_ms = 200;
  line_ = std::make_unique<LineScheduler>(0, line_config, entry_, &cache_);
  for (const ScanBlock& block : line_->plan())
    EXPECT_NE(block.kind, ReadKind::Gate) << line_->scan_tags()[block.tags[0]].text;
  line_->Start();
  const auto tags = cache_.tags();
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  const auto all_read = [&] {
    return std::ranges::all_of(tags, [&](const TagInfo& info) {
      const auto value = cache_.value(info.id);
      return value && value->changes > 0;
    });
  };
  while (!all_read() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(all_read());
  line_->Stop();
  line_.reset();

  DriverChannel channel(entry_, 0);
  LineParams params;
  params.port = sim_->port_name();
  ASSERT_EQ(channel.Open(params), KIV_OK) << channel.message();
  channel.SetFloatFormat(1, KIV_FLOAT_IEEE);
  int failed = 0;
  for (const TagInfo& info : tags) {
    ParsedGate gate;
    channel.Parse(info.address, -1, info.count, &gate);
    ASSERT_EQ(channel.Parse(info.address, hltools::NaturalType(gate.address), info.count, &gate), KIV_OK)
        << info.address;
    const hltools::GateShape shape{gate.address, gate.gate_type, gate.count};
    std::vector<uint8_t> data(hltools::StorageSize(shape));
    const int32_t result = channel.Read(gate, data.data());
    const auto value = cache_.value(info.id);
    if (result != KIV_OK) {
      ++failed;
      EXPECT_EQ(value->quality, Quality::Failed) << info.address << ": the driver says " << channel.message();
      continue;
    }
    EXPECT_EQ(value->quality, Quality::Good) << info.address << ": " << value->reason;
    if (hltools::ElementOf(shape) == hltools::Element::Text) {
      EXPECT_EQ(value->text, hltools::ElementText(shape, data.data(), 0)) << info.address;
      continue;
    }
    std::vector<double> own;
    for (int i = 0; i < gate.count; ++i) own.push_back(hltools::ElementNumber(shape, data.data(), i));
    EXPECT_EQ(value->numbers, own) << info.address;
  }
  // IEEE words on the BCD unit and the hex digit in long BCD (both units).
  EXPECT_EQ(failed, 3);
  channel.End();
}

// A tag on words the PLC does not have, planned into one read with a good
// neighbour: the read is refused, and each is then read alone, so only the
// bad one fails.
TEST_F(LineTest, ARefusedBlockFailsOnlyTheTagsThePlcRefuses) {
  sim_->Stop();
  hlsim::Options options;
  options.units = {0};
  options.model = "cpm1a";  // DM 1024-6143 do not exist
  sim_ = std::make_unique<hlsim::Simulator>(options);
  sim_->Start();
  sim_->SetWord(0, hlsim::Area::DM, 1022, 77);
  const std::string text = "[[line]]\nport = \"" + sim_->port_name() +
                           "\"\n[[line.unit]]\nid = 0\n[[line.unit.tag]]\naddress = \"001022\"\nperiod_ms = 100\n"
                           "[[line.unit.tag]]\naddress = \"001024\"\nperiod_ms = 100\n";
  GatewayConfig config;
  std::vector<std::string> errors;
  ASSERT_TRUE(ParseGatewayConfig(text, "test.toml", entry_, &config, &errors)) << errors[0];
  line_ = std::make_unique<LineScheduler>(0, config.lines[0], entry_, &cache_);
  ASSERT_EQ(line_->plan().size(), 1u);  // one read of DM 1022..1024
  line_->Start();
  const auto good = cache_.FindTag("line1", "unit0", "001022");
  const auto bad = cache_.FindTag("line1", "unit0", "001024");
  ASSERT_TRUE(good && bad);
  const auto deadline = std::chrono::steady_clock::now() + seconds(20);
  while ((cache_.value(*good)->quality != Quality::Good || cache_.value(*bad)->quality != Quality::Failed) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cache_.value(*good)->quality, Quality::Good);
  EXPECT_EQ(cache_.value(*good)->numbers, std::vector<double>{77});
  EXPECT_EQ(cache_.value(*bad)->quality, Quality::Failed);
}

// Polls until `done` holds, at most 10 s.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST_F(LineTest, ARangeClientsKeepReadingIsScannedAndTheCacheFollowsThePlc) {
  for (int i = 0; i < 10; ++i) sim_->SetWord(0, hlsim::Area::DM, 300 + i, uint16_t(700 + i));
  StartLine();
  const auto cached = [&](int first, int count, std::vector<uint16_t>* words) {
    words->resize(size_t(count));
    return cache_.GetWords(0, 0, Area::DM, first, count, std::chrono::milliseconds(2000), words->data());
  };
  std::vector<uint16_t> words;
  line_->NoteClientRead(0, Area::DM, 300, 10, 2000);
  line_->NoteClientRead(0, Area::DM, 300, 10, 2000);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // the line decides every 0.5 s
  EXPECT_EQ(line_->counters().learned_scans, 0) << "two reads are not enough";
  line_->NoteClientRead(0, Area::DM, 300, 10, 2000);
  ASSERT_TRUE(Eventually([&] { return line_->counters().learned_scans == 1 && cached(300, 10, &words); }));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(words[size_t(i)], 700 + i);
  // No client reads it now: the scan alone brings the PLC's change.
  sim_->SetWord(0, hlsim::Area::DM, 305, 4242);
  EXPECT_TRUE(Eventually([&] { return cached(300, 10, &words) && words[5] == 4242; }));
  EXPECT_FALSE(cached(310, 1, &words)) << "a word next to the range is not scanned";
}
}  // namespace
}  // namespace gw
