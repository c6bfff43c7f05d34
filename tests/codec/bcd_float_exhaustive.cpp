// Every one of the 2^32 float bit patterns through the BCD float encoder,
// checked against the integer oracle. Run by scripts/exhaustive-float, not
// by the default test run: it takes minutes.
//
//   bcd_float_exhaustive [THREADS]
//
// Prints each pattern that disagrees (at most 100), the count, and the time.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "codec/codec.h"
#include "tests/codec/bcd_float_oracle.h"

int main(int argc, char** argv) {
  const unsigned threads = argc > 1 ? unsigned(std::strtoul(argv[1], nullptr, 10)) : 2;
  if (threads == 0 || threads > 64) {
    std::fprintf(stderr, "usage: %s [THREADS 1..64]\n", argv[0]);
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  std::mutex print;
  uint64_t failures = 0;
  std::vector<std::thread> workers;
  constexpr uint64_t kPatterns = uint64_t(1) << 32;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // Interleaved blocks keep the threads' loads alike across the range.
      constexpr uint64_t kBlock = 1 << 16;
      for (uint64_t block = t * kBlock; block < kPatterns; block += threads * kBlock) {
        for (uint64_t pattern = block; pattern < block + kBlock; ++pattern) {
          const uint32_t bits = uint32_t(pattern);
          float value;
          std::memcpy(&value, &bits, sizeof value);
          uint32_t word = 0;
          const int result = kiv::EncodeBcdFloat(value, &word);
          const std::string fault = kivtest::CheckBcdFloat(value, result, word);
          if (fault.empty()) continue;
          std::lock_guard<std::mutex> lock(print);
          if (failures++ < 100) {
            std::printf("0x%08" PRIX32 " %.9g: result %d word %08" PRIX32 ": %s\n", bits, double(value), result, word,
                        fault.c_str());
          }
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%" PRIu64 " of %" PRIu64 " patterns disagree with the oracle; %.1f s on %u threads\n", failures,
              kPatterns, seconds, threads);
  return failures == 0 ? 0 : 1;
}
