// Many channels on many host threads at once, each with its own PLC: the
// driver shares nothing between channels but the serial layer's table.
// Each thread cold-starts its own channel, so the table is filled from all
// threads at once too.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/sim_channel.h"

namespace {

TEST(Concurrency, ChannelsOnThreadsReadAndWriteTheirOwnPlc) {
  constexpr int kChannels = 8;
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<kivtest::SimulatedChannel>> plcs;
  for (int i = 0; i < kChannels; ++i) {
    hlsim::Options options;
    options.units = {i};
    plcs.push_back(std::make_unique<kivtest::SimulatedChannel>(options, /*reply_timeout=*/50));
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> hosts;
  for (int i = 0; i < kChannels; ++i) {
    hosts.emplace_back([&, i] {
      kivtest::SimulatedChannel& plc = *plcs[size_t(i)];
      if (plc.Start() != KIV_OK) ++failures;
      char text[16];
      std::snprintf(text, sizeof text, "%02d0%03d", i, i * 10);
      uint16_t storage[2] = {};
      int32_t parsed = 0;
      GateIo gate = plc.Gate(text, 0, 1, storage, &parsed);
      if (parsed != KIV_OK) ++failures;
      for (int round = 0; round < kRounds; ++round) {
        storage[1] = uint16_t(i * 1000 + round);
        if (plc.Call(KIV_OP_SINGLE_WRITE, &gate) != KIV_OK) ++failures;
        storage[1] = 0;
        if (plc.Call(KIV_OP_SINGLE_READ, &gate) != KIV_OK || storage[1] != uint16_t(i * 1000 + round)) ++failures;
      }
    });
  }
  for (auto& host : hosts) host.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kChannels; ++i)
    EXPECT_EQ(plcs[size_t(i)]->sim().GetWord(i, hlsim::Area::DM, i * 10), uint16_t(i * 1000 + kRounds - 1));
}

}  // namespace
