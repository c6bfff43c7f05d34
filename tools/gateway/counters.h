// Counters of one line, of the Modbus server and of the MQTT publisher, for
// the metrics and the status page. The live ones are plain atomics, written
// by their owner's threads and read by anyone; Copy() takes them into plain
// values, which is all the formatting ever sees.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace gw {

// Upper bounds (ms) of the transaction time histogram's buckets; the last
// bucket counts everything above.
inline constexpr std::array<double, 10> kTransactionBucketsMs = {5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000};

// A line's counters at one moment.
struct LineCounts {
  std::chrono::steady_clock::time_point created{};
  uint64_t transactions = 0;
  uint64_t failed_no_answer = 0;
  uint64_t failed_refused = 0;
  uint64_t rejected = 0;
  std::array<uint64_t, kTransactionBucketsMs.size() + 1> transaction_ms_buckets{};
  uint64_t transaction_us_sum = 0;
  uint64_t busy_us = 0;
  int64_t scan_lag_ms = 0;
  int64_t scan_lag_max_ms = 0;
  uint64_t scans = 0;
  uint64_t on_demand_reads = 0;
  uint64_t writes = 0;
  int demoted_units = 0;
  uint64_t demotions = 0;
  uint64_t mode_switches = 0;
  uint64_t device_losses = 0;
  bool device_lost = false;
  int learned_scans = 0;
};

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
  std::atomic<int> learned_scans{0};  // ranges clients read that the line now scans on its own (learn.h)

  void CountTransaction(uint64_t micros) {
    ++transactions;
    transaction_us_sum += micros;
    busy_us += micros;
    size_t bucket = 0;
    while (bucket < kTransactionBucketsMs.size() && double(micros) / 1000.0 > kTransactionBucketsMs[bucket]) ++bucket;
    ++transaction_ms_buckets[bucket];
  }

  LineCounts Copy() const {
    LineCounts c;
    c.created = created;
    c.transactions = transactions;
    c.failed_no_answer = failed_no_answer;
    c.failed_refused = failed_refused;
    c.rejected = rejected;
    for (size_t b = 0; b < transaction_ms_buckets.size(); ++b) c.transaction_ms_buckets[b] = transaction_ms_buckets[b];
    c.transaction_us_sum = transaction_us_sum;
    c.busy_us = busy_us;
    c.scan_lag_ms = scan_lag_ms;
    c.scan_lag_max_ms = scan_lag_max_ms;
    c.scans = scans;
    c.on_demand_reads = on_demand_reads;
    c.writes = writes;
    c.demoted_units = demoted_units;
    c.demotions = demotions;
    c.mode_switches = mode_switches;
    c.device_losses = device_losses;
    c.device_lost = device_lost;
    c.learned_scans = learned_scans;
    return c;
  }
};

// Modbus exception codes are below 16 (01..0B in use); one counter each.
inline constexpr size_t kExceptionCodes = 16;

struct ServerCounts {
  uint64_t requests = 0;
  uint64_t from_cache = 0;
  uint64_t exceptions = 0;
  int connections = 0;
  uint64_t connections_refused = 0;
  std::array<uint64_t, kExceptionCodes> exceptions_by_code{};
};

struct ServerCounters {
  std::atomic<uint64_t> requests{0};
  std::atomic<uint64_t> from_cache{0};
  std::atomic<uint64_t> exceptions{0};
  std::atomic<int> connections{0};               // now
  std::atomic<uint64_t> connections_refused{0};  // over the limit or not allowed
  std::array<std::atomic<uint64_t>, kExceptionCodes> exceptions_by_code{};

  void CountException(int code) {
    ++exceptions;
    if (code >= 0 && size_t(code) < kExceptionCodes) ++exceptions_by_code[size_t(code)];
  }

  ServerCounts Copy() const {
    ServerCounts c{requests, from_cache, exceptions, connections, connections_refused, {}};
    for (size_t i = 0; i < kExceptionCodes; ++i) c.exceptions_by_code[i] = exceptions_by_code[i];
    return c;
  }
};

struct MqttCounts {
  uint64_t connects = 0;
  uint64_t connection_losses = 0;
  uint64_t values_published = 0;
  uint64_t values_skipped = 0;
  uint64_t writes = 0;
  uint64_t writes_refused = 0;
  bool connected = false;
  bool taken_over = false;
};

struct MqttCounters {
  std::atomic<uint64_t> connects{0};
  std::atomic<uint64_t> connection_losses{0};
  std::atomic<uint64_t> values_published{0};
  std::atomic<uint64_t> values_skipped{0};  // changes within the deadband
  std::atomic<uint64_t> writes{0};          // set requests taken
  std::atomic<uint64_t> writes_refused{0};  // not writable, malformed, busy, or refused by the line
  std::atomic<bool> connected{false};
  std::atomic<bool> taken_over{false};  // another client uses our client id (and had our session last)

  MqttCounts Copy() const {
    return {connects, connection_losses, values_published, values_skipped,
            writes,   writes_refused,    connected,        taken_over};
  }
};

struct SparkplugCounts {
  uint64_t connects = 0;
  uint64_t connection_losses = 0;
  uint64_t births = 0;    // NBIRTH messages (a session's first and each rebirth)
  uint64_t messages = 0;  // every message published (births, data, deaths)
  uint64_t commands = 0;  // NCMD and DCMD metrics taken
  uint64_t writes_refused = 0;
  uint64_t bdseq = 0;
  bool connected = false;
  bool host_online = false;  // the primary host's last STATE (true without one)
};

struct SparkplugCounters {
  std::atomic<uint64_t> connects{0};
  std::atomic<uint64_t> connection_losses{0};
  std::atomic<uint64_t> births{0};
  std::atomic<uint64_t> messages{0};
  std::atomic<uint64_t> commands{0};
  std::atomic<uint64_t> writes_refused{0};  // refused by the node's checks or failed on the line
  std::atomic<uint64_t> bdseq{0};           // of the current (or last) connection
  std::atomic<bool> connected{false};
  std::atomic<bool> host_online{false};

  SparkplugCounts Copy() const {
    return {connects, connection_losses, births, messages, commands, writes_refused, bdseq, connected, host_online};
  }
};

}  // namespace gw
