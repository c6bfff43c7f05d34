// Gateway benchmarks, printed as ratios:
//  - scan planning: 200 tags scattered over a few hundred DM words on a
//    paced simulator line; the planner's plan against one read per tag and
//    against the best plan computed offline from read times measured on
//    the same line (wire time, measured);
//  - serving: 50 concurrent Modbus clients reading scanned registers from
//    the gateway's cache, against a bare libmodbus server with a fixed
//    mapping: throughput ratio and latency percentiles;
//  - cost: the gateway's CPU per transaction with 1 to 64 busy lines at the
//    driver's highest rate, the simulators in their own processes, against
//    a minimal bulk client doing the same reads on the same paced lines.
//
//   gateway_bench HOSTLINK_SIM [--quick]
#include <fcntl.h>
#include <modbus/modbus.h>
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gateway.h"
#include "kivhnom/kivhnom.h"
#include "kivhnom/morvek.h"
#include "log.h"
#include "plan.h"
#include "simulator.h"

namespace {

using Clock = std::chrono::steady_clock;
bool g_quick = false;

void Quiet(void*, int, const char*) {}

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---------------------------------------------------------------- planning

int Frames(int words) { return words <= 30 ? 1 : 1 + (words - 30 + 30) / 31; }

struct Block {
  int first, count;
};

double RunBlocks(gw::DriverChannel& channel, const std::vector<Block>& blocks, int* failures) {
  std::vector<uint8_t> data(4 * gw::kMaxReadWords);
  const auto start = Clock::now();
  for (const Block& b : blocks) {
    gw::ParsedGate gate;
    if (channel.Parse(gw::WordAddressText(0, gw::Area::DM, b.first), KIV_GATE_16BIT_0, b.count, &gate) != KIV_OK ||
        channel.Read(gate, data.data()) != KIV_OK)
      ++*failures;
  }
  return Since(start);
}

void BenchPlanning() {
  const int baud = 9600;
  hlsim::Options options;
  options.units = {0};
  options.baud = baud;
  options.pace = true;
  hlsim::Simulator sim(options);
  sim.Start();
  gw::DriverChannel channel(&KivMain, 0);
  gw::LineParams params;
  params.port = sim.port_name();
  params.line.baud = baud;
  if (channel.Open(params) != KIV_OK) {
    std::printf("planning: the line did not open\n");
    return;
  }
  // 200 distinct words scattered over DM 0..399.
  std::mt19937 random(18);
  std::vector<int> words(400);
  for (int i = 0; i < 400; ++i) words[size_t(i)] = i;
  std::shuffle(words.begin(), words.end(), random);
  words.resize(200);
  std::sort(words.begin(), words.end());
  std::vector<gw::ScanTag> tags;
  for (int w : words) {
    gw::ParsedGate gate;
    channel.Parse(gw::WordAddressText(0, gw::Area::DM, w), KIV_GATE_16BIT_0, 1, &gate);
    gw::ScanTag tag;
    tag.tag_id = tags.size();
    tag.address = gate.address;
    tag.gate_type = KIV_GATE_16BIT_0;
    tag.text = gw::WordAddressText(0, gw::Area::DM, w);
    tags.push_back(tag);
  }
  const gw::LineTiming timing{params.line, 0, 2};
  const auto plan = gw::PlanScan(timing, tags);
  std::vector<Block> planned, single;
  for (const auto& b : plan) planned.push_back({b.first, b.count});
  for (int w : words) single.push_back({w, 1});

  // The offline best: read times measured on this line for a spread of
  // lengths, fitted as a + b*words + c*frames (least squares), then the
  // best split of the sorted words into consecutive blocks.
  std::vector<int> lengths = {1, 2, 8, 16, 30, 31, 45, 61, 62, 100, 124, 200, 300};
  const int repeats = g_quick ? 1 : 2;
  double ata[3][3] = {}, atb[3] = {};
  int failures = 0;
  for (int n : lengths)
    for (int r = 0; r < repeats; ++r) {
      const double t = RunBlocks(channel, {{1000, n}}, &failures);
      const double x[3] = {1, double(n), double(Frames(n))};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) ata[i][j] += x[i] * x[j];
        atb[i] += x[i] * t;
      }
    }
  // Gaussian elimination on the 3x3 normal equations.
  for (int i = 0; i < 3; ++i)
    for (int k = i + 1; k < 3; ++k) {
      const double f = ata[k][i] / ata[i][i];
      for (int j = i; j < 3; ++j) ata[k][j] -= f * ata[i][j];
      atb[k] -= f * atb[i];
    }
  double coef[3];
  for (int i = 2; i >= 0; --i) {
    double s = atb[i];
    for (int j = i + 1; j < 3; ++j) s -= ata[i][j] * coef[j];
    coef[i] = s / ata[i][i];
  }
  const auto measured_cost = [&](int n) { return coef[0] + coef[1] * n + coef[2] * Frames(n); };
  const size_t n = words.size();
  std::vector<double> best(n + 1, 0);
  std::vector<size_t> cut(n + 1, 0);
  for (size_t i = 1; i <= n; ++i) {
    best[i] = 1e30;
    for (size_t j = i; j-- > 0;) {
      const int span = words[i - 1] - words[j] + 1;
      if (span > gw::kMaxReadWords) break;
      const double c = best[j] + measured_cost(span);
      if (c < best[i]) {
        best[i] = c;
        cut[i] = j;
      }
    }
  }
  std::vector<Block> offline;
  for (size_t i = n; i > 0; i = cut[i])
    offline.insert(offline.begin(), {words[cut[i]], words[i - 1] - words[cut[i]] + 1});

  const double t_plan = RunBlocks(channel, planned, &failures);
  const double t_single = RunBlocks(channel, single, &failures);
  const double t_offline = RunBlocks(channel, offline, &failures);
  channel.End();
  sim.Stop();
  std::printf("== scan planning: 200 tags over DM 0..399, paced simulator at %d baud\n", baud);
  std::printf("  read time fitted on the line: %.2f ms + %.3f ms/word + %.2f ms/frame\n", coef[0] * 1e3, coef[1] * 1e3,
              coef[2] * 1e3);
  std::printf("  %-32s %4zu reads  %8.1f ms measured (%8.1f ms predicted)\n", "planner", planned.size(), t_plan * 1e3,
              gw::PlanCost(plan) * 1e3);
  std::printf("  %-32s %4zu reads  %8.1f ms measured (%8.1f ms predicted)\n", "one read per tag", single.size(),
              t_single * 1e3, gw::PlanCost(gw::PlanOnePerTag(timing, tags)) * 1e3);
  std::printf("  %-32s %4zu reads  %8.1f ms measured\n", "offline best (measured costs)", offline.size(),
              t_offline * 1e3);
  std::printf("  wire time planner / one per tag: %.3f (%.1fx faster)\n", t_plan / t_single, t_single / t_plan);
  std::printf("  wire time planner / offline best: %.3f (goal <= 1.10: %s)\n", t_plan / t_offline,
              t_plan / t_offline <= 1.10 ? "met" : "MISSED");
  if (failures) std::printf("  (%d reads failed)\n", failures);
}

// ---------------------------------------------------------------- serving

struct LoadResult {
  double seconds = 0;
  uint64_t requests = 0, errors = 0;
  std::vector<double> latencies_ms;
};

LoadResult RunClients(int port, int clients, double seconds, int unit) {
  std::vector<std::thread> threads;
  std::vector<LoadResult> results(static_cast<size_t>(clients));
  std::atomic<int> connected{0};
  std::atomic<bool> go{false};
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
      modbus_set_slave(ctx, unit);
      modbus_set_response_timeout(ctx, 10, 0);
      const bool ok = modbus_connect(ctx) == 0;
      ++connected;
      while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      LoadResult& r = results[size_t(c)];
      uint16_t regs[10];
      const auto start = Clock::now();
      while (ok && Since(start) < seconds) {
        const auto t = Clock::now();
        if (modbus_read_registers(ctx, 0, 10, regs) != 10) ++r.errors;
        r.latencies_ms.push_back(Since(t) * 1e3);
        ++r.requests;
      }
      modbus_close(ctx);
      modbus_free(ctx);
    });
  while (connected < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  LoadResult all;
  all.seconds = Since(start);
  for (auto& r : results) {
    all.requests += r.requests;
    all.errors += r.errors;
    all.latencies_ms.insert(all.latencies_ms.end(), r.latencies_ms.begin(), r.latencies_ms.end());
  }
  std::sort(all.latencies_ms.begin(), all.latencies_ms.end());
  return all;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return NAN;
  return sorted[std::min(sorted.size() - 1, size_t(p * double(sorted.size())))];
}

// The baseline: libmodbus's own single-threaded server for many clients
// (select over the listening socket and the clients), a fixed mapping.
struct BareServer {
  modbus_t* ctx = nullptr;
  modbus_mapping_t* mapping = nullptr;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stop{false};
  std::thread thread;

  bool Start() {
    for (port = 20000 + int(getpid() % 20000); port < 65000; port += 7) {
      ctx = modbus_new_tcp("127.0.0.1", port);
      listen_fd = modbus_tcp_listen(ctx, 64);
      if (listen_fd >= 0) break;
      modbus_free(ctx);
    }
    if (listen_fd < 0) return false;
    mapping = modbus_mapping_new(0, 0, 100, 0);
    thread = std::thread([this] { Serve(); });
    return true;
  }
  void Serve() {
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listen_fd, &all);
    int max_fd = listen_fd;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop) {
      fd_set ready = all;
      timeval tv{0, 100000};
      if (select(max_fd + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
      for (int fd = 0; fd <= max_fd; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listen_fd) {
          const int client = accept(listen_fd, nullptr, nullptr);
          if (client >= 0) {
            FD_SET(client, &all);
            max_fd = std::max(max_fd, client);
          }
          continue;
        }
        modbus_set_socket(ctx, fd);
        const int length = modbus_receive(ctx, query);
        if (length > 0) {
          modbus_reply(ctx, query, length, mapping);
        } else if (length < 0) {
          close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
    for (int fd = 0; fd <= max_fd; ++fd)
      if (FD_ISSET(fd, &all)) close(fd);
  }
  ~BareServer() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (mapping) modbus_mapping_free(mapping);
    if (ctx) modbus_free(ctx);
  }
};

void BenchServing() {
  const int clients = 50;
  const double seconds = g_quick ? 2 : 5;
  const char* text = R"(
[modbus]
port = 0
max_connections = 64
cache_age_ms = 3600000
[[line]]
port = "sim"
sim_pace = false
[[line.unit]]
id = 0
[[line.unit.tag]]
address = "000000"
count = 100
period_ms = 1000
)";
  gw::GatewayConfig config;
  std::vector<std::string> errors;
  if (!gw::ParseGatewayConfig(text, "bench.toml", &KivMain, &config, &errors)) {
    std::printf("serving: %s\n", errors.empty() ? "bad configuration" : errors[0].c_str());
    return;
  }
  gw::Gateway gateway(std::move(config), &KivMain);
  std::string error;
  if (!gateway.Start(&error)) {
    std::printf("serving: %s\n", error.c_str());
    return;
  }
  // Wait (bounded) for the first scan, so that reads come from the cache.
  for (int i = 0; i < 200 && gateway.lines()[0]->counters().scans == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const LoadResult gw = RunClients(gateway.modbus()->port(), clients, seconds, 1);
  const uint64_t from_cache = gateway.modbus()->counters().from_cache;
  gateway.Stop();
  BareServer bare;
  if (!bare.Start()) {
    std::printf("serving: the bare server could not listen\n");
    return;
  }
  const LoadResult base = RunClients(bare.port, clients, seconds, 1);
  const double gw_rate = double(gw.requests) / gw.seconds, base_rate = double(base.requests) / base.seconds;
  std::printf("== serving: %d concurrent clients reading 10 registers for %.0f s\n", clients, seconds);
  std::printf("  %-34s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %llu  (%llu from the cache)\n",
              "gateway (cache)", gw_rate, Percentile(gw.latencies_ms, 0.5), Percentile(gw.latencies_ms, 0.99),
              static_cast<unsigned long long>(gw.errors), static_cast<unsigned long long>(from_cache));
  std::printf("  %-34s %9.0f req/s  p50 %6.2f ms  p99 %6.2f ms  errors %llu\n", "bare libmodbus server (select)",
              base_rate, Percentile(base.latencies_ms, 0.5), Percentile(base.latencies_ms, 0.99),
              static_cast<unsigned long long>(base.errors));
  std::printf("  throughput gateway / bare: %.2f (goal >= 0.80: %s)\n", gw_rate / base_rate,
              gw_rate / base_rate >= 0.8 ? "met" : "MISSED");
}

// ---------------------------------------------------------------- cost

struct SimProcess {
  pid_t pid = -1;
  std::string port;
};

SimProcess StartSim(const std::string& binary, int baud) {
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    const std::string rate = std::to_string(baud);
    execl(binary.c_str(), binary.c_str(), "-u", "0", "-b", rate.c_str(), "--pace", "--no-stdin", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  return {pid, line};
}

double ProcessCpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// The same scan load without the gateway: one thread per line writes each
// tag's read command and reads the reply in bulk from the simulator's
// pseudo-terminal, round after round, as fast as the paced line answers.
// The least CPU a host can spend on these transactions.
struct BulkLine {
  int fd = -1;
  std::vector<std::string> commands;
  uint64_t transactions = 0;
};

void RunBulk(BulkLine* line, const std::atomic<bool>* stop) {
  char buffer[256];
  for (size_t i = 0; !*stop; i = (i + 1) % line->commands.size()) {
    const std::string& command = line->commands[i];
    if (write(line->fd, command.data(), command.size()) != ssize_t(command.size())) return;
    size_t got = 0;
    while (got == 0 || buffer[got - 1] != '\r') {
      pollfd p{line->fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return;
      const ssize_t r = read(line->fd, buffer + got, sizeof buffer - got);
      if (r > 0) got += size_t(r);
      if (got == sizeof buffer) got = 0;
    }
    ++line->transactions;
  }
}

// "@00RD<word>0001" with its frame check sequence (XOR of the text) and
// terminator.
std::string ReadCommand(int word) {
  char text[32];
  std::snprintf(text, sizeof text, "@00RD%04d0001", word);
  unsigned fcs = 0;
  for (const char* c = text; *c; ++c) fcs ^= unsigned(uint8_t(*c));
  char frame[40];
  std::snprintf(frame, sizeof frame, "%s%02X*\r", text, fcs);
  return frame;
}

// CPU per transaction of the bulk client on these simulators (microseconds).
double BulkCost(const std::vector<SimProcess>& sims, const std::vector<int>& words, double seconds) {
  std::vector<BulkLine> lines(sims.size());
  for (size_t i = 0; i < sims.size(); ++i) {
    lines[i].fd = open(("/dev/" + sims[i].port).c_str(), O_RDWR | O_NOCTTY);
    termios tio{};
    tcgetattr(lines[i].fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(lines[i].fd, TCSANOW, &tio);
    for (int w : words) lines[i].commands.push_back(ReadCommand(w));
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (BulkLine& line : lines) threads.emplace_back(RunBulk, &line, &stop);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  uint64_t before = 0;
  for (const BulkLine& line : lines) before += line.transactions;  // a glance: the threads keep counting
  const double cpu = ProcessCpu();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double used = ProcessCpu() - cpu;
  uint64_t after = 0;
  for (const BulkLine& line : lines) after += line.transactions;
  stop = true;
  for (std::thread& t : threads) t.join();
  for (const BulkLine& line : lines) close(line.fd);
  return after > before ? used / double(after - before) * 1e6 : NAN;
}

void BenchCost(const std::string& sim_binary) {
  // The driver's baud field is 16 bits: 57600 is its highest standard rate.
  const int baud = 57600;
  const double seconds = g_quick ? 1.5 : 4;
  std::printf(
      "== cost: gateway CPU per line, every line busy with scans, %d baud (the driver's highest rate),\n"
      "   against a minimal bulk client doing the same reads on the same paced lines\n",
      baud);
  std::printf("  %5s %9s %13s %13s %15s %15s %8s\n", "lines", "CPU %", "CPU % / line", "trans/s/line", "CPU us / trans",
              "bulk us / trans", "ratio");
  // Tags far apart, each its own read, due all the time.
  std::vector<int> words;
  for (int t = 0; t < 8; ++t) words.push_back(1000 + t * 500);
  std::vector<double> ratios;
  for (int lines : {1, 2, 4, 8, 16, 32, 64}) {
    std::vector<SimProcess> sims;
    std::string text = "[modbus]\nport = 0\n";
    for (int i = 0; i < lines; ++i) {
      sims.push_back(StartSim(sim_binary, baud));
      text += "[[line]]\nport = \"" + sims.back().port + "\"\nbaud = " + std::to_string(baud) +
              "\nreply_timeout_ms = 500\n[[line.unit]]\nid = 0\nmodbus_unit = " + std::to_string(i + 1) + "\n";
      for (int w : words) text += "[[line.unit.tag]]\naddress = \"00" + std::to_string(w) + "\"\nperiod_ms = 10\n";
    }
    gw::GatewayConfig config;
    std::vector<std::string> errors;
    if (!gw::ParseGatewayConfig(text, "cost.toml", &KivMain, &config, &errors)) {
      std::printf("cost: %s\n", errors.empty() ? "bad configuration" : errors[0].c_str());
      return;
    }
    double gateway_us = NAN;
    {
      gw::Gateway gateway(std::move(config), &KivMain);
      std::string error;
      if (gateway.Start(&error)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        uint64_t transactions = 0;
        for (auto* line : gateway.lines()) transactions -= line->counters().transactions;
        const double cpu = ProcessCpu();
        const auto start = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const double used = ProcessCpu() - cpu, wall = Since(start);
        for (auto* line : gateway.lines()) transactions += line->counters().transactions;
        const double rate = double(transactions) / wall;
        gateway_us = transactions ? used / double(transactions) * 1e6 : NAN;
        std::printf("  %5d %8.2f%% %12.3f%% %13.1f %15.1f", lines, 100 * used / wall, 100 * used / wall / lines,
                    rate / lines, gateway_us);
      } else {
        std::printf("  %5d  %s", lines, error.c_str());
      }
      gateway.Stop();
    }
    // The gateway has closed the ports: the bulk client takes the same lines.
    const double bulk_us = BulkCost(sims, words, seconds);
    const double ratio = gateway_us / bulk_us;
    if (std::isfinite(ratio)) ratios.push_back(ratio);
    std::printf(" %15.1f %8.2f\n", bulk_us, ratio);
    for (const SimProcess& s : sims) {
      if (s.pid <= 0) continue;
      kill(s.pid, SIGTERM);
      waitpid(s.pid, nullptr, 0);
    }
  }
  if (!ratios.empty()) {
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    std::printf("  CPU per transaction, gateway / bulk client (median over line counts): %.2f (goal <= 1.5: %s)\n",
                median, median <= 1.5 ? "met" : "MISSED");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: gateway_bench HOSTLINK_SIM [--quick]\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i)
    if (std::strcmp(argv[i], "--quick") == 0) g_quick = true;
  morvek_set_sink(Quiet, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The gateway's notices (lines, listeners) would drown the table.
  if (!freopen("/dev/null", "w", stderr)) return 2;
  std::printf("== machine: %u cores\n", std::thread::hardware_concurrency());
  BenchPlanning();
  BenchServing();
  BenchCost(argv[1]);
  return 0;
}
