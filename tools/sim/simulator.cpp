// The serving loop: one thread and one poll over every line, each line a
// state machine with its own input, output queue and timers; and the
// thread-safe accessors of simulator.h.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "clock.h"
#include "printable.h"
#include "simulator_impl.h"

namespace hlsim {
namespace {

constexpr int kDefaultLateMs = 3000;       // a late reply without a given delay
constexpr int kDelimiterTimeoutMs = 5000;  // how long a reply waits for the host's CR
constexpr int64_t kMs = 1000000;
constexpr int64_t kMaxPollNs = 50 * kMs;  // Stop is seen within this
constexpr int64_t kMinWakeNs = 500000;    // paced bytes go out in batches at least this far apart
constexpr size_t kMaxNoise = 4096;        // input without a CR is dropped beyond this

int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What a frame means: its unit and header, and a reply's end code.
std::string Meaning(char direction, std::string_view bytes) {
  if (bytes.empty()) return "";
  if (bytes == "\r") return "delimiter";
  const size_t at = bytes.find('@');
  if (at == std::string_view::npos) return "continued";
  bytes.remove_prefix(at);
  if (bytes.size() < 5) return "";
  std::string out = "unit " + std::string(bytes.substr(1, 2)) + " " + std::string(bytes.substr(3, 2));
  if (direction == '<' && bytes.substr(3, 2) != "IC" && bytes.substr(3, 2) != "TS" && bytes.size() >= 7)
    out += " end " + std::string(bytes.substr(5, 2));
  return out;
}

}  // namespace

const char* ModeName(Mode mode) {
  switch (mode) {
    case Mode::Program: return "program";
    case Mode::Monitor: return "monitor";
    case Mode::Run: return "run";
  }
  return "?";
}

const char* AreaName(Area area) {
  static const char* const kNames[] = {"DM", "IR", "HR", "LR", "AR", "TC"};
  return kNames[int(area)];
}

bool ParseArea(std::string_view name, Area* area) {
  std::string upper(name);
  for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
  for (int a = 0; a < kAreaCount; ++a)
    if (upper == AreaName(Area(a))) {
      *area = Area(a);
      return true;
    }
  return false;
}

Simulator::Impl::Impl(Options o) : options(std::move(o)), random(options.seed) {
  model = FindModel(options.model);
  if (!model) throw std::invalid_argument("unknown model '" + options.model + "' (" + ModelNames() + ")");
  if (options.lines < 1) throw std::invalid_argument("lines must be at least 1");
  if (options.lines > 1 && !options.device.empty()) throw std::invalid_argument("a device is one line");
  tracing = options.trace || bool(options.trace_sink);
  keep_trace = options.trace || !options.trace_sink;
  if (options.pace && options.baud > 0) {
    const int parity_bits = options.parity == 'N' ? 0 : 1;
    const int bits = 1 + options.data_bits + parity_bits + options.stop_bits;
    char_ns = int64_t(bits) * 1000000000 / options.baud;
  }
  for (int l = 0; l < options.lines; ++l) {
    LineConfig config;
    config.device = options.device;
    config.setting = {options.baud, options.data_bits, options.parity, options.stop_bits};
    if (!options.link.empty()) config.link = l == 0 ? options.link : options.link + "-" + std::to_string(l);
    if (!options.tcp.empty()) {
      config.tcp = options.tcp;
      const size_t colon = config.tcp.rfind(':');
      const size_t digits = colon == std::string::npos ? 0 : colon + 1;
      const std::string port = config.tcp.substr(digits);
      if (l > 0 && !port.empty() && port.find_first_not_of("0123456789") == std::string::npos && port != "0")
        config.tcp = config.tcp.substr(0, digits) + std::to_string(std::stol(port) + l);
    }
    auto port = std::make_unique<Port>(config);
    for (int unit : options.units) port->units.emplace(unit, Plc(*model));
    ports.push_back(std::move(port));
  }
}

Plc& Simulator::Impl::UnitOf(int key) {
  if (key < 0 || key / 100 >= int(ports.size())) throw std::out_of_range("no such unit");
  auto& units = ports[size_t(key / 100)]->units;
  auto it = units.find(key % 100);
  if (it == units.end()) throw std::out_of_range("no such unit");
  return it->second;
}
const Plc& Simulator::Impl::UnitOf(int key) const { return const_cast<Impl*>(this)->UnitOf(key); }
bool Simulator::Impl::Serves(int key) const {
  return key >= 0 && key / 100 < int(ports.size()) && ports[size_t(key / 100)]->units.count(key % 100) > 0;
}

void Simulator::Impl::TraceLocked(char direction, std::string_view bytes, const std::string& note) {
  if (!tracing) return;
  std::string line = hltools::TimeOfDay() + " " + direction + " " + hltools::Printable(bytes);
  std::string meaning = Meaning(direction, bytes);
  if (!note.empty()) meaning += (meaning.empty() ? "" : ", ") + note;
  if (!meaning.empty()) line += "  " + meaning;
  if (keep_trace) {
    if (trace.size() >= 100000) trace.erase(trace.begin(), trace.begin() + 50000);  // bounded
    trace.push_back(line);
  }
  if (options.trace_sink) options.trace_sink(line);
}

void Simulator::Impl::OpenPort(Port& port) {
  port.line.Open();
  port.name = port.line.name();
}

void Simulator::Impl::ReadPort(Port& port, int64_t now) {
  std::string bytes;
  if (!port.line.Read(&bytes)) {
    port.quiet_until = now + 10 * kMs;  // nobody on the device: look again shortly
    return;
  }
  if (bytes.empty()) return;
  counters.bytes_in += bytes.size();
  // A host at another speed or with other stop bits: what the PLC's UART
  // makes of it.
  UartSetting host;
  const UartSetting& own = port.line.config().setting;
  if (options.check_host_setting && port.line.HostSetting(&host) && !(host == own)) {
    const Received got = Reframe(bytes, host, own);
    port.in += got.bytes;
    port.in_error.insert(port.in_error.end(), got.error.begin(), got.error.end());
  } else {
    port.in += bytes;
    port.in_error.resize(port.in.size(), false);
  }
  // A paced line: a frame is whole only when its last byte would be in.
  port.input_due = std::max(port.input_due, now) + int64_t(bytes.size()) * char_ns;
  if (port.in.size() > kMaxNoise && port.in.find('\r') == std::string::npos) {
    port.in.clear();
    port.in_error.clear();
  }
}

// A PLC answers at its next scan whatever it answers: the first frame of a
// reply, each later frame after the host's delimiter, the delimiter after an
// intermediate command frame and a refusal alike: the host link service
// runs once per cycle, and "the number of cycles required ... depends on the
// amount of data being read/written" (C200HX/HG/HE Operation Manual, 6-4-3
// Host Link Systems). --delay stands for that scan time, so it is paid
// before every frame the PLC sends.
void Simulator::Impl::HandleFrame(Port& port, const std::string& frame, bool line_error, int64_t now) {
  const int64_t at = now + int64_t(options.response_delay_ms) * kMs;
  counters.frames_in++;
  const Step step = port.assembler.Receive(frame, line_error);
  std::string note = step.note;
  if (step.kind == Step::Abort) counters.aborts++;
  TraceLocked('>', frame, note);
  switch (step.kind) {
    case Step::Ignore:
    case Step::Initialize:
    case Step::Abort: return;
    case Step::Delimiter: {
      Fault stall;
      if (faults.Pick(step.unit, step.text.substr(3, 2), true, 0, random, &stall)) {
        port.assembler.Reset();
        counters.faults_fired++;
        TraceLocked('<', "", "fault stall-delimiter");
        return;
      }
      Enqueue(port, "\r", at);
      TraceLocked('<', "\r", "");
      return;
    }
    case Step::Refuse: {
      const std::string code = step.text.substr(5);
      if (code == "13" || code == "A3") counters.fcs_errors++;
      port.reply_faulty = false;
      port.reply_frame = 0;
      SendFrame(port, {step.text, true}, at);
      return;
    }
    case Step::SendFrame:
      SendFrame(port, step.frame, at);
      if (port.assembler.replying()) port.delimiter_deadline = at + kDelimiterTimeoutMs * kMs;
      return;
    case Step::Execute: Execute(port, step.unit, step.text, now); return;
  }
}

void Simulator::Impl::Execute(Port& port, int unit, const std::string& command, int64_t now) {
  const std::string header = command.substr(3, 2);
  Fault fault;
  counters.commands++;
  counters.commands_by_header[header]++;
  if (header == "XZ") counters.aborts++;
  const bool faulty = header != "XZ" && faults.Pick(unit, header, false, options.fault_rate, random, &fault);
  // Traced with the count, so that whoever waits for the command sees it.
  if (faulty && fault.kind == FaultKind::NoReply) TraceLocked('<', "", "fault no-reply");
  if (faulty) counters.faults_fired++;
  Plc& plc = port.units.at(unit);
  std::string reply;
  if (faulty && fault.kind == FaultKind::EndCode) {
    char code[4];
    (void)std::snprintf(code, sizeof code, "%02X", fault.end_code & 0xFF);
    reply = command.substr(0, 5) + code;
  } else if (faulty && fault.kind == FaultKind::UndefinedCommand) {
    reply = command.substr(0, 3) + "IC";
  } else {
    reply = plc.Handle(command);
  }
  if (faulty && fault.kind == FaultKind::WrongUnit && reply.size() >= 3)
    reply[2] = reply[2] == '9' ? '8' : char(reply[2] + 1);
  if (faulty && fault.kind == FaultKind::WrongHeader && reply.size() >= 5)
    reply[4] = reply[4] == 'Z' ? 'Y' : char(reply[4] + 1);
  handled.notify_all();
  if (reply.empty() || (faulty && fault.kind == FaultKind::NoReply)) return;
  port.reply_faulty = faulty;
  port.reply_fault = fault;
  port.reply_frame = 0;
  const std::vector<OutFrame> frames = port.assembler.Reply(unit, reply);
  int64_t at = now;
  if (faulty && fault.kind == FaultKind::LateReply) at += (fault.delay_ms > 0 ? fault.delay_ms : kDefaultLateMs) * kMs;
  at += int64_t(options.response_delay_ms) * kMs;
  for (const OutFrame& frame : frames) SendFrame(port, frame, at);
  if (port.assembler.replying()) port.delimiter_deadline = at + kDelimiterTimeoutMs * kMs;
}

void Simulator::Impl::SendFrame(Port& port, const OutFrame& out, int64_t at) {
  const FaultKind kind = port.reply_faulty ? port.reply_fault.kind : FaultKind(-1);
  const std::string note = port.reply_faulty ? std::string("fault ") + FaultName(kind) : "";
  const bool first = port.reply_frame++ == 0;
  char fcs[4];
  (void)std::snprintf(fcs, sizeof fcs, kind == FaultKind::LowerCaseFcs ? "%02x" : "%02X", Fcs(out.text));
  if (kind == FaultKind::BadFcs && first) (void)std::snprintf(fcs, sizeof fcs, "%02X", Fcs(out.text) ^ 0x5A);
  std::string frame = out.text + fcs + (out.last ? "*\r" : "\r");
  if (kind == FaultKind::Truncated || kind == FaultKind::LineVanish) {
    frame.resize(frame.size() / 2);
    Enqueue(port, frame, at);
    TraceLocked('<', frame, kind == FaultKind::LineVanish ? note + ", the line vanishes" : note);
    port.assembler.Reset();
    port.vanish_after_flush = kind == FaultKind::LineVanish;
    return;
  }
  // Noise goes out in one write with the frame it sticks to, as on a wire:
  // a host that has read the frame finds the noise already there.
  const std::string before = first && kind == FaultKind::GarbageBefore ? "\x15?#noise" : "";
  const std::string after = out.last && kind == FaultKind::GarbageAfter ? "#noise\r" : "";
  Enqueue(port, before + frame + after, at);
  counters.frames_out++;
  if (!before.empty()) TraceLocked('<', before, note);
  TraceLocked('<', frame, note);
  if (!after.empty()) TraceLocked('<', after, note);
}

void Simulator::Impl::Enqueue(Port& port, const std::string& bytes, int64_t not_before) {
  std::string wire = bytes;
  UartSetting host;
  const UartSetting& own = port.line.config().setting;
  if (options.check_host_setting && port.line.HostSetting(&host) && !(host == own))
    wire = Reframe(bytes, own, host).bytes;
  counters.bytes_out += bytes.size();
  int64_t t = std::max(not_before, port.out.empty() ? not_before : port.out_last_due);
  for (char c : wire) {
    t += char_ns;
    port.out.push_back({t, c});
  }
  port.out_last_due = t;
}

void Simulator::Impl::Flush(Port& port, int64_t now) {
  std::string due;
  for (const Port::Byte& b : port.out) {
    if (b.due > now) break;
    due += b.value;
  }
  if (!due.empty()) {
    const long left = port.line.Write(due);
    if (left < 0) {
      port.out.clear();
    } else {
      port.out.erase(port.out.begin(), port.out.begin() + long(due.size()) - left);
    }
  }
  if (port.out.empty() && port.vanish_after_flush) Vanish(port, now);
}

// Like a pulled USB adapter: the line is gone. A new pty is offered after
// a short while (under the same link name, if one was asked for).
void Simulator::Impl::Vanish(Port& port, int64_t now) {
  port.vanish_after_flush = false;
  port.line.Close();
  port.in.clear();
  port.in_error.clear();
  port.out.clear();
  port.assembler.Reset();
  if (options.link.empty() && options.device.empty() && options.tcp.empty()) port.name.clear();
  counters.lines_lost++;
  port.reopen_at = now + 200 * kMs;
}

int64_t Simulator::Impl::NextWake(const Port& port, int64_t now) const {
  int64_t wake = now + kMaxPollNs;
  if (!port.out.empty())
    wake = std::min(wake, std::max(port.out.front().due, std::min(now + kMinWakeNs, port.out.back().due)));
  if (port.in.find('\r') != std::string::npos) wake = std::min(wake, port.input_due);
  if (port.assembler.replying()) wake = std::min(wake, port.delimiter_deadline);
  if (port.reopen_at) wake = std::min(wake, port.reopen_at);
  if (port.quiet_until > now) wake = std::min(wake, port.quiet_until);
  return wake;
}

void Simulator::Impl::Serve() {
  std::vector<pollfd> fds;
  std::vector<Port*> polled;
  while (!stop) {
    int64_t now = NowNs();
    int64_t wake = now + kMaxPollNs;
    fds.clear();
    polled.clear();
    {
      std::lock_guard<std::mutex> lock(mutex);
      for (auto& port : ports) {
        wake = std::min(wake, NextWake(*port, now));
        if (!port->line.is_open() || port->quiet_until > now) continue;
        short events = POLLIN;
        if (!port->out.empty() && port->out.front().due <= now) events |= POLLOUT;
        fds.push_back({port->line.poll_fd(), events, 0});
        polled.push_back(port.get());
      }
    }
    // Nanosecond timeouts: paced bytes and paced frames keep their time.
    const int64_t wait = std::clamp<int64_t>(wake - now, 0, kMaxPollNs);
    const timespec timeout{time_t(wait / 1000000000), long(wait % 1000000000)};
    ppoll(fds.data(), fds.size(), &timeout, nullptr);
    std::lock_guard<std::mutex> lock(mutex);
    now = NowNs();
    for (size_t i = 0; i < fds.size(); ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ReadPort(*polled[i], now);
    for (const auto& owned : ports) {
      Port& port = *owned;
      if (port.reopen_at && now >= port.reopen_at) {
        port.reopen_at = 0;
        try {
          OpenPort(port);
        } catch (const std::exception&) {
          port.line.Close();
          port.reopen_at = now + 100 * kMs;  // a device that does not come back is tried again
        }
        handled.notify_all();
      }
      while (now >= port.input_due) {
        const size_t cr = port.in.find('\r');
        if (cr == std::string::npos) break;
        const std::string frame = port.in.substr(0, cr + 1);
        const bool line_error = std::find(port.in_error.begin(), port.in_error.begin() + long(cr) + 1, true) !=
                                port.in_error.begin() + long(cr) + 1;
        port.in.erase(0, cr + 1);
        port.in_error.erase(port.in_error.begin(), port.in_error.begin() + long(cr) + 1);
        HandleFrame(port, frame, line_error, now);
      }
      if (port.assembler.replying() && now >= port.delimiter_deadline) port.assembler.Reset();
      Flush(port, now);
    }
  }
}

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { Stop(); }

void Simulator::Start() {
  if (impl_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& port : impl_->ports) {
      if (port->line.is_open()) continue;
      try {
        impl_->OpenPort(*port);
      } catch (...) {
        for (const auto& p : impl_->ports) p->line.Close();
        throw;
      }
    }
  }
  impl_->stop = false;
  impl_->thread = std::thread([this] {
    prctl(PR_SET_TIMERSLACK, 1UL);  // paced bytes leave on time, not 50 us late
    impl_->Serve();
  });
}

void Simulator::Stop() {
  impl_->stop = true;
  if (impl_->thread.joinable()) impl_->thread.join();
  std::lock_guard<std::mutex> lock(impl_->mutex);
  for (auto& port : impl_->ports) {
    port->line.Close();
    if (!port->line.config().link.empty()) unlink(port->line.config().link.c_str());
  }
}

std::string Simulator::port_name(int line) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (line < 0 || line >= int(impl_->ports.size())) throw std::out_of_range("no such line");
  return impl_->ports[size_t(line)]->name;
}

namespace {
void CheckIndex(int index, int size, const char* what) {
  if (index < 0 || index >= size) throw std::out_of_range(std::string(what) + " out of range");
}
}  // namespace

void Simulator::SetWord(int unit, Area area, int address, uint16_t value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Plc& plc = impl_->UnitOf(unit);
  if (!plc.model->Limits(area).Exists(address)) throw std::out_of_range("address out of range");
  plc.Word(area, address) = value;
}
uint16_t Simulator::GetWord(int unit, Area area, int address) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Plc& plc = impl_->UnitOf(unit);
  if (!plc.model->Limits(area).Exists(address)) throw std::out_of_range("address out of range");
  return plc.Word(area, address);
}
void Simulator::SetCompletionFlag(int unit, int number, bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Plc& plc = impl_->UnitOf(unit);
  CheckIndex(number, plc.model->timers, "timer/counter number");
  plc.completion_flags[size_t(number)] = on;
}
bool Simulator::GetCompletionFlag(int unit, int number) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const Plc& plc = impl_->UnitOf(unit);
  CheckIndex(number, plc.model->timers, "timer/counter number");
  return plc.completion_flags[size_t(number)];
}
void Simulator::SetSetValue(int unit, const std::string& instruction, int number, uint16_t value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->UnitOf(unit).set_values.at(instruction).at(size_t(number)) = value;
}
uint16_t Simulator::GetSetValue(int unit, const std::string& instruction, int number) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->UnitOf(unit).set_values.at(instruction).at(size_t(number));
}
void Simulator::SetDmBuffer(int unit, int index, uint16_t value) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  CheckIndex(index, 8, "buffer index");
  impl_->UnitOf(unit).dm_buffer[index] = value;
}
void Simulator::SetMode(int unit, Mode mode) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->UnitOf(unit).mode = mode;
}
Mode Simulator::GetMode(int unit) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->UnitOf(unit).mode;
}
void Simulator::SetMessage(int unit, const std::string& message) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->UnitOf(unit).message = message.substr(0, 16);
}
void Simulator::SetErrorInfo(int unit, uint16_t word1, uint16_t word2) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->UnitOf(unit).error_words[0] = word1;
  impl_->UnitOf(unit).error_words[1] = word2;
}
void Simulator::GetErrorInfo(int unit, uint16_t* word1, uint16_t* word2) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  *word1 = impl_->UnitOf(unit).error_words[0];
  *word2 = impl_->UnitOf(unit).error_words[1];
}

void Simulator::ArmFault(const Fault& fault) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.Arm(fault);
}
void Simulator::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults.Clear();
}
Counters Simulator::counters() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->counters;
}
void Simulator::ResetCounters() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->counters = Counters{};
}
void Simulator::SetTrace(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->tracing = on;
}
std::vector<std::string> Simulator::TakeTrace() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<std::string> out;
  out.swap(impl_->trace);
  return out;
}
bool Simulator::WaitForCommands(uint64_t n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->handled.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return impl_->counters.commands >= n; });
}
bool Simulator::WaitForLine(uint64_t lost, int timeout_ms) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->handled.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return impl_->counters.lines_lost >= lost &&
           std::ranges::all_of(impl_->ports, [](const auto& port) { return port->line.is_open(); });
  });
}

}  // namespace hlsim
