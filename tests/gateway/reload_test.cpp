// Reloads of a running gateway, in process, on the built-in simulator: a
// tag the new configuration keeps is the same tag (id, value, quality),
// and what reloads remove is freed, however many there are.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "gateway.h"

namespace gw {
namespace {

constexpr int kKept = 450;     // tags in every configuration
constexpr int kChanging = 50;  // tags only one configuration has
constexpr int kReloads = 200;

// A line of kKept + kChanging tags; `round` names the changing ones and
// changes the line's text, so that every reload replaces the line.
std::string ConfigText(int round) {
  std::string text =
      "name = \"reload\"\n[modbus]\nport = 0\n[[line]]\nname = \"line1\"\nport = \"sim\"\nsim_pace = false\n"
      "reply_timeout_ms = " +
      std::to_string(200 + round % 2) + "\n[[line.unit]]\nid = 0\nname = \"press\"\n";
  char address[16];
  for (int i = 0; i < kKept + kChanging; ++i) {
    std::snprintf(address, sizeof address, "00%04d", i);
    const std::string name =
        i < kKept ? "t" + std::to_string(i) : "r" + std::to_string(round) + "_" + std::to_string(i);
    text += "[[line.unit.tag]]\nname = \"" + name + "\"\naddress = \"" + address + "\"\nperiod_ms = 50\n";
  }
  return text;
}

GatewayConfig Config(KivMainFn entry, int round) {
  GatewayConfig config;
  std::vector<std::string> errors;
  EXPECT_TRUE(ParseGatewayConfig(ConfigText(round), "reload.toml", entry, &config, &errors))
      << (errors.empty() ? "" : errors[0]);
  return config;
}

// Resident memory in kB.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(GatewayReload, KeptTagsKeepIdValueAndQualityAndMemoryStaysFlat) {
  InstallDriverLog();
  std::string error;
  const KivMainFn entry = LoadDriver(&error);
  ASSERT_NE(entry, nullptr) << error;
  Gateway gateway(Config(entry, 0), entry);
  ASSERT_TRUE(gateway.Start(&error)) << error;
  TagCache& cache = gateway.cache();

  // Every kept tag read once (bounded wait), and its id noted.
  std::vector<size_t> ids;
  for (int i = 0; i < kKept; ++i) ids.push_back(*cache.FindTag("line1", "press", "t" + std::to_string(i)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto all_good = [&] {
    for (size_t id : ids)
      if (cache.value(id)->quality != Quality::Good) return false;
    return true;
  };
  while (!all_good() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(all_good()) << "the kept tags were never all read";

  long resident_after_warmup = 0;
  for (int round = 1; round <= kReloads; ++round) {
    ASSERT_TRUE(gateway.Reload(Config(entry, round), &error)) << "reload " << round << ": " << error;
    // Right after the reload, before the new line has scanned: the kept
    // tags are the same tags with the values read before.
    for (int i = 0; i < kKept; i += 50) {
      const std::string name = "t" + std::to_string(i);
      ASSERT_EQ(cache.FindTag("line1", "press", name), ids[size_t(i)]) << name << " after reload " << round;
      const auto value = cache.value(ids[size_t(i)]);
      // Good, unless the line's stop and start outlasted three periods
      // (a slow machine, a sanitizer): then stale as overdue, never reset.
      ASSERT_TRUE(value->quality == Quality::Good || value->reason == "overdue")
          << name << " after reload " << round << ": " << value->reason;
      ASSERT_EQ(value->numbers.size(), 1u);
    }
    ASSERT_FALSE(cache.FindTag("line1", "press", "r" + std::to_string(round - 1) + "_" + std::to_string(kKept)))
        << "a removed tag is still found after reload " << round;
    // What the cache holds is what the configuration has; its slots are
    // those of the most tags held at once during a reload.
    ASSERT_EQ(cache.TagCount(), size_t(kKept + kChanging)) << "after reload " << round;
    ASSERT_LE(cache.SlotCount(), size_t(kKept + 2 * kChanging)) << "after reload " << round;
    if (round == 20) resident_after_warmup = ResidentKb();
  }
  const long growth_kb = ResidentKb() - resident_after_warmup;
  RecordProperty("resident_growth_kb", std::to_string(growth_kb));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Tags kept after their removal took about 35 MB here; what is left
  // over 180 reloads is the allocator's own slack.
  EXPECT_LT(growth_kb, 8 * 1024) << "resident memory grew by " << growth_kb << " kB over " << kReloads - 20
                                 << " reloads";
#endif
  gateway.Stop();
}

}  // namespace
}  // namespace gw
