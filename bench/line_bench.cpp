// Line benchmarks: wire efficiency against a paced simulator, cost per
// transaction against a bulk-reading baseline, many channels at once, and
// heap allocations and resident size per transaction. Prints a table with
// each figure, its goal and the ratio.
//
//   line_bench [--quick] [--long]
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kivhnom/kivhnom.h"
#include "kivhnom/morvek.h"
#include "simulator.h"

// --- Heap allocations made on a thread while it counts. glibc's own
// allocator stays in charge; these wrappers only count.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
namespace {
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;
}  // namespace
extern "C" void* malloc(size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t size) {
  if (t_counting) ++t_allocations;
  return __libc_realloc(p, size);
}

namespace {

using Clock = std::chrono::steady_clock;

void Quiet(void*, int, const char*) {}

double ThreadCpu() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

long ResidentKb() {
  FILE* file = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (file) {
    if (std::fscanf(file, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(file);
  }
  return resident * sysconf(_SC_PAGESIZE) / 1024;
}

struct Row {
  std::string name;
  double value;
  std::string unit;
  std::string goal;
  double ratio;  // < 0: none
  bool met;
};
std::vector<Row> g_rows;

void Report(const std::string& name, double value, const std::string& unit, const std::string& goal, double ratio,
            bool met) {
  g_rows.push_back({name, value, unit, goal, ratio, met});
  std::fprintf(stderr, "  %-52s %12.4f %-8s %s\n", name.c_str(), value, unit.c_str(), met ? "" : "(goal missed)");
}

// One channel on a simulator of its own, or on line `line` of a shared one
// (one simulator thread serving every line).
class Channel {
 public:
  Channel(hlsim::Options options) {
    options.units = {0};
    options.check_host_setting = false;  // the host stays at 9600 7E2; the simulator paces at the rate measured
    owned_ = std::make_unique<hlsim::Simulator>(options);
    owned_->Start();
    Open(*owned_, 0);
  }
  Channel(hlsim::Simulator& shared, int line) { Open(shared, line); }
  void Open(hlsim::Simulator& sim, int line) {
    sim_ = &sim;
    sim_->SetMode(100 * line, hlsim::Mode::Monitor);
    context_ = std::make_unique<ChannelContext>();
    std::memset(context_.get(), 0, sizeof *context_);
    ColdStartParams start{};
    std::strncpy(start.port_name, sim_->port_name(line).c_str(), sizeof start.port_name - 1);
    start.comm_enabled = 1;
    start.reply_timeout = 200;
    start.line = {9600, 7, 2, 2};
    Call(KIV_OP_COLD_START, &start);
  }
  ~Channel() {
    Call(KIV_OP_END_KIV, nullptr);
    if (owned_) owned_->Stop();
  }
  int32_t Call(uint32_t opcode, void* params) {
    KivRequest request{context_.get(), opcode, 0, 0, params};
    return KivMain(&request);
  }
  GateIo Gate(const char* text, int32_t count, void* data) {
    GateDefinition definition{text, 0, 0, count, {}};
    Call(count == 1 ? KIV_OP_SINGLE_ADDRESS_PARSER : KIV_OP_BLOCK_ADDRESS_PARSER, &definition);
    return GateIo{text, 0, definition.address, 0, count, 0, data, 0};
  }
  hlsim::Simulator& sim() { return *sim_; }

 private:
  std::unique_ptr<hlsim::Simulator> owned_;
  hlsim::Simulator* sim_ = nullptr;
  std::unique_ptr<ChannelContext> context_;
};

struct WireCase {
  const char* name;
  uint32_t opcode;
  int32_t count;
  double pauses_s;          // what the protocol prescribes besides the bytes
  double overlapped_bytes;  // bytes sent during such a pause (the abort frame)
};

// Measured time / wire time of a transaction, over `repeats` runs. The
// bytes per transaction come from the simulator's counters, or from
// *known_bytes when it is set (a simulator shared by several channels
// counts them all); *known_bytes is set from the counters otherwise.
double WireRatio(Channel& channel, const WireCase& c, int baud, int bits, int repeats, double* known_bytes = nullptr) {
  std::vector<uint16_t> storage(600, 0);
  GateIo gate = channel.Gate("000000", c.count, storage.data());
  if (c.opcode == KIV_OP_SINGLE_WRITE) storage[1] = 0x1234;
  channel.Call(c.opcode, &gate);  // warm-up
  const bool counted = !known_bytes || *known_bytes <= 0;
  if (counted) channel.sim().ResetCounters();
  const auto start = Clock::now();
  for (int i = 0; i < repeats; ++i) channel.Call(c.opcode, &gate);
  const double measured = Seconds(Clock::now() - start) / repeats;
  double bytes = known_bytes ? *known_bytes : 0;
  if (counted) {
    const auto counters = channel.sim().counters();
    bytes = double(counters.bytes_in + counters.bytes_out) / repeats;
    if (known_bytes) *known_bytes = bytes;
  }
  const double wire = (bytes - c.overlapped_bytes) * bits / baud + c.pauses_s;
  return measured / wire;
}

// The baseline: the same command bytes written and the same reply read in
// bulk over the same kind of pty against the same responder.
class Baseline {
 public:
  explicit Baseline(hlsim::Simulator& sim) {
    fd_ = open(("/dev/" + sim.port_name()).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    tcgetattr(fd_, &tio);
    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &tio);  // as the driver leaves its line
  }
  ~Baseline() { close(fd_); }
  void Transaction() {
    if (write(fd_, command_.data(), command_.size()) != ssize_t(command_.size())) return;
    size_t got = 0;
    while (got == 0 || buffer_[got - 1] != '\r') {
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, 1000) <= 0) return;
      const ssize_t r = read(fd_, buffer_ + got, sizeof buffer_ - got);
      if (r > 0) got += size_t(r);
    }
  }

 private:
  int fd_ = -1;
  std::string command_ = hlsim::FinalFrame("@00RD00000001");
  char buffer_[256];
};

void WireEfficiency(bool quick) {
  std::fprintf(stderr, "== wire efficiency (simulator paced at the line rate, no turnaround)\n");
  const WireCase cases[] = {
      {"SingleRead 1 word", KIV_OP_SINGLE_READ, 1, 0, 0},
      {"BlockRead 541 words", KIV_OP_BLOCK_READ, 541, 0, 0},
      // A write that succeeds is followed by the abort: its frame goes out
      // while the 100 ms pause after it runs.
      {"SingleWrite 1 word", KIV_OP_SINGLE_WRITE, 1, 0.100, 9},
  };
  struct Line {
    const char* name;
    int baud, data_bits, stop_bits;
    char parity;
  } lines[] = {{"9600 7E2", 9600, 7, 2, 'E'}, {"115200 8N1", 115200, 8, 1, 'N'}};
  for (const Line& line : lines) {
    hlsim::Options options;
    options.pace = true;
    options.baud = line.baud;
    options.data_bits = line.data_bits;
    options.stop_bits = line.stop_bits;
    options.parity = line.parity;
    const int bits = 1 + line.data_bits + (line.parity == 'N' ? 0 : 1) + line.stop_bits;
    Channel channel(options);
    for (const WireCase& c : cases) {
      const int repeats = quick ? 2 : (c.count > 1 && line.baud == 9600 ? 3 : 10);
      const double ratio = WireRatio(channel, c, line.baud, bits, repeats);
      Report(std::string("wire ") + line.name + ": " + c.name, ratio, "x wire", "<= 1.01", ratio, ratio <= 1.01);
    }
    // The same single-word read by the bulk client on the same paced line:
    // what the pseudo-terminal itself adds to the wire time.
    Baseline baseline(channel.sim());
    baseline.Transaction();
    channel.sim().ResetCounters();
    const int repeats = quick ? 5 : 20;
    const auto start = Clock::now();
    for (int i = 0; i < repeats; ++i) baseline.Transaction();
    const double measured = Seconds(Clock::now() - start) / repeats;
    const auto counters = channel.sim().counters();
    const double wire = double(counters.bytes_in + counters.bytes_out) / repeats * bits / line.baud;
    Report(std::string("wire ") + line.name + ": bulk client, 1 word (reference)", measured / wire, "x wire", "", -1,
           true);
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void CostPerTransaction(bool quick, bool long_run) {
  std::fprintf(stderr, "== cost per transaction (unpaced pty, SingleRead of one word)\n");
  // The pty hands data over through the kernel's workers, whose placement
  // makes whole runs faster or slower; driver and baseline alternate in
  // short rounds, and the medians of the rounds are compared.
  const int rounds = quick ? 10 : 40, per_round = quick ? 100 : 250;
  Channel channel(hlsim::Options{});
  Channel responder(hlsim::Options{});
  Baseline baseline(responder.sim());
  uint16_t storage[2] = {0, 0};
  GateIo gate = channel.Gate("000000", 1, storage);
  channel.Call(KIV_OP_SINGLE_READ, &gate);
  std::vector<double> rate_ratios, cpu_ratios, driver_us, baseline_us, driver_cpu_us, baseline_cpu_us;
  int failures = 0;
  uint64_t allocations = 0;
  for (int round = 0; round < rounds; ++round) {
    double cpu = ThreadCpu();
    auto start = Clock::now();
    t_allocations = 0;
    t_counting = true;
    for (int i = 0; i < per_round; ++i) failures += channel.Call(KIV_OP_SINGLE_READ, &gate) != KIV_OK;
    t_counting = false;
    allocations += t_allocations;
    const double d_time = Seconds(Clock::now() - start) / per_round, d_cpu = (ThreadCpu() - cpu) / per_round;
    cpu = ThreadCpu();
    start = Clock::now();
    for (int i = 0; i < per_round; ++i) baseline.Transaction();
    const double b_time = Seconds(Clock::now() - start) / per_round, b_cpu = (ThreadCpu() - cpu) / per_round;
    rate_ratios.push_back(b_time / d_time);
    cpu_ratios.push_back(d_cpu / std::max(b_cpu, 1e-9));
    driver_us.push_back(1e6 * d_time);
    baseline_us.push_back(1e6 * b_time);
    driver_cpu_us.push_back(1e6 * d_cpu);
    baseline_cpu_us.push_back(1e6 * b_cpu);
  }
  if (failures) std::fprintf(stderr, "  (%d reads failed)\n", failures);
  Report("driver SingleRead, median round", Median(driver_us), "us/tx", "", -1, true);
  Report("baseline bulk client, median round", Median(baseline_us), "us/tx", "", -1, true);
  Report("rate: driver / baseline (median of rounds)", Median(rate_ratios), "ratio", ">= 0.8", Median(rate_ratios),
         Median(rate_ratios) >= 0.8);
  Report("driver CPU per transaction", Median(driver_cpu_us), "us", "", -1, true);
  Report("baseline CPU per transaction", Median(baseline_cpu_us), "us", "", -1, true);
  Report("CPU: driver / baseline (median of rounds)", Median(cpu_ratios), "ratio", "<= 1.5", Median(cpu_ratios),
         Median(cpu_ratios) <= 1.5);
  const uint64_t transactions = uint64_t(rounds) * uint64_t(per_round);
  Report("heap allocations per transaction", double(allocations) / double(transactions), "count", "0", -1,
         allocations == 0);

  // Resident size over many transactions (reads and writes).
  const long total = long_run ? 1000000 : (quick ? 2000 : 100000);
  GateIo write_gate = gate;
  long rss_mid = 0;
  for (long i = 0; i < total; ++i) {
    if (i == total / 2) rss_mid = ResidentKb();
    channel.Call(i % 1000 == 0 ? KIV_OP_SINGLE_WRITE : KIV_OP_SINGLE_READ, i % 1000 == 0 ? &write_gate : &gate);
  }
  const long rss_end = ResidentKb();
  Report("transactions for the resident-size check", double(total), "count", "(1e6 with --long)", -1, true);
  Report("resident size growth over the 2nd half", double(rss_end - rss_mid), "KiB", "~0 (flat)", -1,
         rss_end - rss_mid <= 64);
}

void ManyLines(bool quick) {
  std::fprintf(stderr,
               "== many lines at once (115200 8N1 paced, BlockRead 541 words, one host thread each, one simulator "
               "thread serving every line)\n");
  double single = 0, bytes = 0;
  for (int channels : {1, 8, 32, 64}) {
    if (quick && channels > 8) break;
    hlsim::Options options;
    options.pace = true;
    options.baud = 115200;
    options.data_bits = 8;
    options.stop_bits = 1;
    options.parity = 'N';
    options.check_host_setting = false;  // the host stays at 9600 7E2
    options.lines = channels;
    hlsim::Simulator sim(options);
    sim.Start();
    std::vector<std::unique_ptr<Channel>> lines;
    for (int i = 0; i < channels; ++i) lines.push_back(std::make_unique<Channel>(sim, i));
    std::vector<double> ratios(static_cast<size_t>(channels), 0.0), cpus(static_cast<size_t>(channels), 0.0);
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int i = 0; i < channels; ++i)
      threads.emplace_back([&, i] {
        const double cpu = ThreadCpu();
        double known = bytes;  // counted on the one-line run
        ratios[size_t(i)] =
            WireRatio(*lines[size_t(i)], {"block", KIV_OP_BLOCK_READ, 541, 0, 0}, 115200, 10, quick ? 2 : 5, &known);
        if (channels == 1) bytes = known;
        cpus[size_t(i)] = ThreadCpu() - cpu;
      });
    for (auto& t : threads) t.join();
    const double elapsed = Seconds(Clock::now() - start);
    const double worst = *std::max_element(ratios.begin(), ratios.end());
    double cpu = 0;
    for (double c : cpus) cpu += c;
    if (channels == 1) single = worst;
    Report("channels " + std::to_string(channels) + ": worst wire ratio", worst, "x wire", "", -1, true);
    if (channels > 1)
      Report("channels " + std::to_string(channels) + ": worst / single-channel", worst / single, "ratio", "<= 1.02",
             worst / single, worst / single <= 1.02);
    Report("channels " + std::to_string(channels) + ": driver CPU", 100 * cpu / elapsed, "% core", "<< 100", -1,
           cpu / elapsed < 0.5);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false, long_run = false;
  for (int i = 1; i < argc; ++i) {
    quick = quick || std::strcmp(argv[i], "--quick") == 0;
    long_run = long_run || std::strcmp(argv[i], "--long") == 0;
  }
  morvek_set_sink(Quiet, nullptr);
  WireEfficiency(quick);
  CostPerTransaction(quick, long_run);
  ManyLines(quick);

  std::printf("| figure | value | goal | ratio | |\n|---|---|---|---|---|\n");
  for (const Row& row : g_rows) {
    char ratio[32] = "";
    if (row.ratio >= 0) std::snprintf(ratio, sizeof ratio, "%.3f", row.ratio);
    std::printf("| %s | %.4g %s | %s | %s | %s |\n", row.name.c_str(), row.value, row.unit.c_str(), row.goal.c_str(),
                ratio, row.met ? "" : "missed");
  }
  return 0;
}
