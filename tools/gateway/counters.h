// Counters of one line and of the Modbus server, for the metrics and the
// status page. Plain atomics: written by their owner thread, read by anyone.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace gw {

// Upper bounds (ms) of the transaction time histogram's buckets; the last
// bucket counts everything above.
inline constexpr std::array<double, 10> kTransactionBucketsMs = {5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};

struct LineCounters {
  const std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();
  std::atomic<uint64_t> transactions{0};      // driver read and write calls
  std::atomic<uint64_t> failed_no_answer{0};  // KIV_FAILED: silence, bad frames, lost line
  std::atomic<uint64_t> failed_refused{0};    // KIV_REFUSED: PLC end code or request refused
  std::atomic<uint64_t> rejected{0};          // never sent: demoted unit, lost device, not allowed
  std::array<std::atomic<uint64_t>, kTransactionBucketsMs.size() + 1> transaction_ms_buckets{};
  std::atomic<uint64_t> transaction_us_sum{0};
  std::atomic<uint64_t> busy_us{0};     // time spent inside the driver
  std::atomic<int64_t> scan_lag_ms{0};  // how late the last due scan started
  std::atomic<int64_t> scan_lag_max_ms{0};
  std::atomic<uint64_t> scans{0};
  std::atomic<uint64_t> on_demand_reads{0};
  std::atomic<uint64_t> writes{0};
  std::atomic<int> demoted_units{0};       // now
  std::atomic<uint64_t> demotions{0};      // ever
  std::atomic<uint64_t> mode_switches{0};  // RUN to MONITOR caused by our writes
  std::atomic<uint64_t> device_losses{0};
  std::atomic<bool> device_lost{false};

  void CountTransaction(uint64_t micros) {
    ++transactions;
    transaction_us_sum += micros;
    busy_us += micros;
    size_t bucket = 0;
    while (bucket < kTransactionBucketsMs.size() && double(micros) / 1000.0 > kTransactionBucketsMs[bucket]) ++bucket;
    ++transaction_ms_buckets[bucket];
  }
};

struct ServerCounters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> from_cache{0};
  std::atomic<uint64_t> exceptions{0};
  std::atomic<int> connections{0};               // now
  std::atomic<uint64_t> connections_refused{0};  // over the limit or not allowed
};

}  // namespace gw
