#include "line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "address/address.h"
#include "log.h"

namespace gw {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const char* StatusName(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::Refused: return "refused";
    case Status::NoAnswer: return "no answer";
    case Status::Demoted: return "unit demoted";
    case Status::DeviceLost: return "device lost";
    case Status::NotAllowed: return "not allowed";
    case Status::Stopped: return "stopped";
  }
  return "?";
}

namespace {

LineParams ParamsOf(const LineConfig& config, const std::string& port) {
  LineParams params;
  params.port = port;
  params.line = config.line;
  params.reply_timeout_ms = config.reply_timeout_ms;
  params.frame_gap_ms = uint32_t(config.frame_gap_ms);
  params.channel_number = uint32_t(config.channel);
  return params;
}

// Storage for a gate's value in the layout the driver documents (GateIo).
size_t StorageSize(const PlcAddress& address, int32_t gate_type, int count) {
  const bool string = gate_type == KIV_GATE_STRING;
  if (count > 1) return size_t(count) * (string ? KIV_STRING_SLOT_SIZE : 4);
  if (string) return std::max<size_t>(4, kiv::StringLength(address.area) + 1);
  return 4;
}

uint16_t Word16(const std::vector<uint8_t>& data, size_t byte) {
  uint16_t value;
  std::memcpy(&value, data.data() + byte, 2);
  return value;
}

}  // namespace

LineScheduler::LineScheduler(int index, LineConfig config, KivMainFn entry, TagCache* cache,
                             std::function<std::string()> port_source)
    : index_(index),
      config_(std::move(config)),
      cache_(cache),
      port_source_(std::move(port_source)),
      channel_(entry, uint32_t(config_.channel)) {
  for (const UnitConfig& unit : config_.units) {
    UnitState state;
    state.config = unit;
    units_.push_back(state);
    channel_.SetFloatFormat(unit.id, unit.float_format);
    for (const TagConfig& tag : unit.tags) {
      TagInfo info;
      info.line = config_.name;
      info.line_index = index_;
      info.unit = unit.name;
      info.unit_id = unit.id;
      info.name = tag.name;
      info.address = tag.address;
      info.count = tag.count;
      info.writable = tag.writable;
      info.text = tag.gate_type == KIV_GATE_STRING;
      ScanTag scan;
      scan.tag_id = cache_->AddTag(info);
      scan.unit = unit.id;
      scan.address = tag.parsed;
      scan.gate_type = tag.gate_type;
      scan.count = tag.count;
      scan.period_ms = tag.period_ms;
      scan.text = tag.address;
      scan.writable = tag.writable;
      scan_tags_.push_back(scan);
    }
  }
  const LineTiming timing{config_.line, config_.frame_gap_ms, config_.turnaround_ms};
  plan_ = PlanScan(timing, scan_tags_);
  const auto now = Clock::now();
  for (const ScanBlock& block : plan_) scans_.push_back({block, now});
}

LineScheduler::~LineScheduler() { Stop(); }

std::string LineScheduler::DevicePath() const {
  const std::string port = port_source_ ? port_source_() : config_.port;
  if (port.empty()) return "";
  return port.front() == '/' ? port : "/dev/" + port;
}

uint64_t LineScheduler::DeviceIdentity() const {
  const std::string path = DevicePath();
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
  return (uint64_t(st.st_rdev) << 32) ^ uint64_t(st.st_ino) ^ 1;
}

void LineScheduler::Start() {
  const std::string port = port_source_ ? port_source_() : config_.port;
  if (channel_.Open(ParamsOf(config_, port)) != KIV_OK || !channel_.is_open()) {
    Log(LogLevel::Error, "line %s: port %s does not open (%s); retrying", config_.name.c_str(), port.c_str(),
        channel_.message().c_str());
    lost_ = true;
    counters_.device_lost = true;
    ++counters_.device_losses;
    lost_backoff_ms_ = 200;
    reopen_at_ = Clock::now() + milliseconds(lost_backoff_ms_);
  } else {
    device_ = DeviceIdentity();
    Log(LogLevel::Info, "line %s: %s open, %zu units, %zu scan reads", config_.name.c_str(), port.c_str(),
        units_.size(), plan_.size());
  }
  thread_ = std::thread([this] { Run(); });
}

void LineScheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_ && !thread_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  FailAll(Status::Stopped, "the gateway is stopping");
  channel_.End();
}

bool LineScheduler::HasUnit(int unit) const {
  return std::any_of(units_.begin(), units_.end(), [&](const UnitState& u) { return u.config.id == unit; });
}

bool LineScheduler::UnitDemoted(int unit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::find(demoted_.begin(), demoted_.end(), unit) != demoted_.end();
}

LineScheduler::UnitState* LineScheduler::Unit(int unit) {
  for (UnitState& u : units_)
    if (u.config.id == unit) return &u;
  return nullptr;
}

void LineScheduler::Submit(Job job, bool write) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!stop_) {
      (write ? writes_ : reads_).push_back(std::move(job));
      wake_.notify_all();
      return;
    }
  }
  job.done({Status::Stopped, "the gateway is stopping", {}});
}

void LineScheduler::ReadWords(int unit, Area area, int first, int count, Done done, Deadline deadline) {
  Job job;
  job.deadline = deadline;
  job.kind = Job::Read;
  job.unit = unit;
  job.area = area;
  job.first = first;
  job.count = count;
  job.done = std::move(done);
  Submit(std::move(job), false);
}

void LineScheduler::WriteWords(int unit, Area area, int first, std::vector<uint16_t> words, Done done,
                               Deadline deadline) {
  Job job;
  job.deadline = deadline;
  job.kind = Job::WriteWords;
  job.unit = unit;
  job.area = area;
  job.first = first;
  job.count = int(words.size());
  job.words = std::move(words);
  job.done = std::move(done);
  Submit(std::move(job), true);
}

void LineScheduler::WriteBits(int unit, Area area, int word, int bit, std::vector<bool> bits, Done done,
                              Deadline deadline) {
  Job job;
  job.deadline = deadline;
  job.kind = Job::WriteBits;
  job.unit = unit;
  job.area = area;
  job.first = word;
  job.bit = bit;
  job.count = int(bits.size());
  job.bits = std::move(bits);
  job.done = std::move(done);
  Submit(std::move(job), true);
}

void LineScheduler::WriteTag(size_t tag_id, std::vector<double> numbers, std::string text, Done done,
                             Deadline deadline) {
  Job job;
  job.deadline = deadline;
  job.kind = Job::WriteTag;
  job.tag = tag_id;
  job.numbers = std::move(numbers);
  job.text = std::move(text);
  job.done = std::move(done);
  Submit(std::move(job), true);
}

bool LineScheduler::Expired(Job& job) {
  if (Clock::now() <= job.deadline) return false;
  ++counters_.rejected;
  job.done({Status::NoAnswer, "expired: the line did not reach the request in time", {}});
  return true;
}

void LineScheduler::FailAll(Status status, const std::string& message) {
  std::deque<Job> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* queue : {&writes_, &reads_})
      for (Job& job : *queue) jobs.push_back(std::move(job));
    writes_.clear();
    reads_.clear();
  }
  for (Job& job : jobs) {
    ++counters_.rejected;
    job.done({status, message, {}});
  }
}

// --- The thread.

bool LineScheduler::TakeWork(std::unique_lock<std::mutex>& lock, std::vector<Job>* jobs, Scan** scan) {
  for (;;) {
    if (stop_) return false;
    if (lost_) {
      // Nothing goes to a lost device; it is retried on its own clock.
      if (!writes_.empty() || !reads_.empty()) return true;
      if (Clock::now() >= reopen_at_) return true;
      wake_.wait_until(lock, reopen_at_);
      continue;
    }
    if (!writes_.empty()) {
      jobs->push_back(std::move(writes_.front()));
      writes_.pop_front();
      return true;
    }
    if (!reads_.empty()) {
      // The first read, joined with every other read of its unit and area
      // that overlaps or adjoins the growing range (one transaction's worth).
      Job first = std::move(reads_.front());
      reads_.pop_front();
      int begin = first.first, end = first.first + first.count;
      jobs->push_back(std::move(first));
      for (bool grew = true; grew;) {
        grew = false;
        for (auto it = reads_.begin(); it != reads_.end();) {
          const Job& job = *it;
          const int b = std::min(begin, job.first), e = std::max(end, job.first + job.count);
          if (job.unit == jobs->front().unit && job.area == jobs->front().area && job.first <= end &&
              job.first + job.count >= begin && e - b <= kMaxReadWords) {
            begin = b;
            end = e;
            jobs->push_back(std::move(*it));
            it = reads_.erase(it);
            grew = true;
          } else {
            ++it;
          }
        }
      }
      return true;
    }
    // The most overdue scan whose unit is not in its back-off.
    const auto now = Clock::now();
    Scan* best = nullptr;
    auto next = now + milliseconds(1000);
    for (Scan& s : scans_) {
      auto due = s.due;
      const UnitState* unit = Unit(s.block.unit);
      if (unit && unit->demoted) due = std::max(due, unit->retry_at);
      if (due <= now && (!best || s.due < best->due)) best = &s;
      next = std::min(next, due);
    }
    if (best) {
      *scan = best;
      return true;
    }
    wake_.wait_until(lock, next);
  }
}

void LineScheduler::Run() {
  for (;;) {
    std::vector<Job> jobs;
    Scan* scan = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!TakeWork(lock, &jobs, &scan)) return;
    }
    if (lost_) {
      FailAll(Status::DeviceLost, "the serial device of line " + config_.name + " is gone");
      if (Clock::now() >= reopen_at_) HandleLostDevice();
      continue;
    }
    jobs.erase(std::remove_if(jobs.begin(), jobs.end(), [this](Job& job) { return Expired(job); }), jobs.end());
    if (!jobs.empty() && jobs.front().kind != Job::Read) RunWrite(jobs.front());
    else if (!jobs.empty()) RunReads(jobs);
    else if (scan) RunScan(*scan);
  }
}

void LineScheduler::HandleLostDevice() {
  const std::string path = DevicePath();
  if (!path.empty() && access(path.c_str(), F_OK) == 0) {
    const std::string port = port_source_ ? port_source_() : config_.port;
    const int32_t result = channel_.Reopen(port);
    if (result == KIV_OK) {
      lost_ = false;
      device_ = DeviceIdentity();
      counters_.device_lost = false;
      Log(LogLevel::Notice, "line %s: device %s is back", config_.name.c_str(), port.c_str());
      // Every unit gets a fresh chance at once.
      for (UnitState& unit : units_) unit.retry_at = Clock::now();
      return;
    }
    channel_.message();
  }
  lost_backoff_ms_ = std::min(5000, std::max(200, lost_backoff_ms_ * 2));
  reopen_at_ = Clock::now() + milliseconds(lost_backoff_ms_);
}

int32_t LineScheduler::Timed(const std::function<int32_t()>& call) {
  const auto start = Clock::now();
  const int32_t result = call();
  counters_.CountTransaction(
      uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
  if (result == KIV_FAILED) ++counters_.failed_no_answer;
  else if (result == KIV_REFUSED) ++counters_.failed_refused;
  return result;
}

Outcome LineScheduler::Refuse(const std::string& message) {
  ++counters_.rejected;
  return {Status::NotAllowed, message, {}};
}

// A unit that is not in its back-off, or whose back-off is over (a probe).
bool LineScheduler::Available(int unit, Outcome* refusal) {
  UnitState* state = Unit(unit);
  if (!state) {
    *refusal = Refuse("unit " + std::to_string(unit) + " is not on line " + config_.name);
    return false;
  }
  if (state->demoted && Clock::now() < state->retry_at) {
    ++counters_.rejected;
    *refusal = {Status::Demoted, "unit " + state->config.name + " does not answer (retried in a while)", {}};
    return false;
  }
  return true;
}

// The driver's result 2 after its attempts: demote the unit, or notice
// that the device itself is gone.
Outcome LineScheduler::Fail(int unit, int32_t result) {
  const std::string line = channel_.message();
  if (result == KIV_REFUSED) return {Status::Refused, line.empty() ? "refused" : line, {}};
  const std::string path = DevicePath();
  const uint64_t device = DeviceIdentity();
  if (device == 0 || device != device_) {
    if (!lost_) {
      Log(LogLevel::Error, "line %s: device %s is gone; closing it and waiting for it to return", config_.name.c_str(),
          path.c_str());
      lost_ = true;
      counters_.device_lost = true;
      ++counters_.device_losses;
      channel_.Close();
      lost_backoff_ms_ = 100;
      reopen_at_ = Clock::now() + milliseconds(lost_backoff_ms_);
      for (const UnitState& u : units_) cache_->MarkUnitStale(index_, u.config.id, "device lost");
    }
    return {Status::DeviceLost, "the serial device of line " + config_.name + " is gone", {}};
  }
  UnitState* state = Unit(unit);
  if (state) {
    state->backoff_ms =
        state->demoted ? std::min(config_.backoff_max_ms, state->backoff_ms * 2) : config_.backoff_min_ms;
    state->retry_at = Clock::now() + milliseconds(state->backoff_ms);
    if (!state->demoted) {
      state->demoted = true;
      ++counters_.demotions;
      ++counters_.demoted_units;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        demoted_.push_back(unit);
      }
      Log(LogLevel::Warning, "line %s: unit %s does not answer (%s); demoted", config_.name.c_str(),
          state->config.name.c_str(), line.c_str());
      cache_->MarkUnitStale(index_, unit, "unit does not answer");
    }
  }
  return {Status::NoAnswer, line.empty() ? "no answer" : line, {}};
}

void LineScheduler::Answered(int unit) {
  UnitState* state = Unit(unit);
  if (!state || !state->demoted) return;
  state->demoted = false;
  state->backoff_ms = 0;
  --counters_.demoted_units;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    demoted_.erase(std::remove(demoted_.begin(), demoted_.end(), unit), demoted_.end());
  }
  Log(LogLevel::Notice, "line %s: unit %s answers again", config_.name.c_str(), state->config.name.c_str());
}

Outcome LineScheduler::ReadBlock(int unit, Area area, int first, int count, bool scan) {
  ParsedGate gate;
  const std::string text = WordAddressText(unit, area, first);
  if (channel_.Parse(text, KIV_GATE_16BIT_0, count, &gate) != KIV_OK) return {Status::Refused, channel_.message(), {}};
  std::vector<uint8_t> data(size_t(count) * 4);
  const int32_t result = Timed([&] { return channel_.Read(gate, data.data()); });
  if (result != KIV_OK) return Fail(unit, result);
  Answered(unit);
  Outcome outcome;
  outcome.words.resize(size_t(count));
  if (count == 1) outcome.words[0] = Word16(data, 2);
  else
    for (int i = 0; i < count; ++i) outcome.words[size_t(i)] = Word16(data, size_t(2 * i));
  cache_->SetWords(index_, unit, area, first, outcome.words.data(), count, scan);
  return outcome;
}

Outcome LineScheduler::WriteWordsNow(int unit, Area area, int first, const std::vector<uint16_t>& words) {
  ParsedGate gate;
  const int count = int(words.size());
  if (channel_.Parse(WordAddressText(unit, area, first), KIV_GATE_16BIT_0, count, &gate) != KIV_OK)
    return {Status::Refused, channel_.message(), {}};
  std::vector<uint8_t> data(size_t(count) * 4);
  if (count == 1) std::memcpy(data.data() + 2, words.data(), 2);
  else std::memcpy(data.data(), words.data(), words.size() * 2);
  const int32_t result = Timed([&] { return channel_.Write(gate, data.data()); });
  if (result != KIV_OK) return Fail(unit, result);
  Answered(unit);
  cache_->SetWords(index_, unit, area, first, words.data(), count, false);
  return {};
}

Outcome LineScheduler::WriteBitNow(int unit, Area area, int word, int bit, bool on) {
  ParsedGate gate;
  if (channel_.Parse(WordAddressText(unit, area, word, bit), KIV_GATE_DIGITAL, 1, &gate) != KIV_OK)
    return {Status::Refused, channel_.message(), {}};
  uint8_t data[4] = {};
  const uint16_t value = on ? 1 : 0;
  std::memcpy(data + 2, &value, 2);
  const int32_t result = Timed([&] { return channel_.Write(gate, data); });
  if (result != KIV_OK) return Fail(unit, result);
  Answered(unit);
  cache_->SetBit(index_, unit, area, word, bit, on);
  return {};
}

void LineScheduler::ReadMode(UnitState& unit) {
  ParsedGate gate;
  char text[8];
  std::snprintf(text, sizeof text, "%02dSR", unit.config.id);
  if (channel_.Parse(text, KIV_GATE_16BIT_0, 1, &gate) != KIV_OK) return;
  uint8_t data[4] = {};
  if (Timed([&] { return channel_.Read(gate, data); }) != KIV_OK) {
    unit.mode = -1;
    return;
  }
  unit.mode = (Word16(std::vector<uint8_t>(data, data + 4), 2) >> 8) & 3;
}

void LineScheduler::RunWrite(Job& job) {
  ++counters_.writes;
  Outcome outcome;
  int unit_id = job.unit;
  const ScanTag* tag = nullptr;
  if (job.kind == Job::WriteTag) {
    for (const ScanTag& t : scan_tags_)
      if (t.tag_id == job.tag) tag = &t;
    if (!tag) {
      job.done(Refuse("no such tag on line " + config_.name));
      return;
    }
    unit_id = tag->unit;
  }
  UnitState* unit = Unit(unit_id);
  if (!Available(unit_id, &outcome)) {
    job.done(outcome);
    return;
  }
  // One place for every write rule, whoever asks (Modbus, MQTT).
  const bool mode_gate = tag && kiv::AreaLetter(tag->address.area) == kiv::kAreaStatus;
  std::optional<Area> area;
  if (job.kind != Job::WriteTag) area = job.area;
  else if (tag) area = AreaOfLetter(kiv::AreaLetter(tag->address.area));
  if (unit->config.read_only) {
    job.done(Refuse("unit " + unit->config.name + " is read-only"));
    return;
  }
  if (area && std::find(unit->config.read_only_areas.begin(), unit->config.read_only_areas.end(), *area) !=
                  unit->config.read_only_areas.end()) {
    job.done(Refuse(std::string(AreaName(*area)) + " of unit " + unit->config.name + " is read-only"));
    return;
  }
  if (mode_gate && !unit->config.allow_mode_writes) {
    job.done(Refuse("mode writes to unit " + unit->config.name + " need allow_mode_writes = true"));
    return;
  }
  if (tag && !tag->writable) {
    job.done(Refuse("tag " + tag->text + " is not writable (writable = true in its [[line.unit.tag]])"));
    return;
  }
  // The driver switches a PLC in RUN mode to MONITOR when it refuses a
  // write; knowing the mode before the write tells whether that happened.
  if (unit->mode < 0) ReadMode(*unit);
  const int mode_before = unit->mode;

  switch (job.kind) {
    case Job::WriteWords:
      for (size_t done = 0; done < job.words.size() && outcome.status == Status::Ok;) {
        const size_t n = std::min<size_t>(kMaxReadWords, job.words.size() - done);
        outcome =
            WriteWordsNow(job.unit, job.area, job.first + int(done),
                          std::vector<uint16_t>(job.words.begin() + long(done), job.words.begin() + long(done + n)));
        done += n;
      }
      break;
    case Job::WriteBits: {
      int word = job.first, bit = job.bit;
      for (size_t i = 0; i < job.bits.size() && outcome.status == Status::Ok;) {
        if (bit == 0 && job.bits.size() - i >= 16) {
          // A whole word: one word write instead of 16 read-modify-writes.
          uint16_t value = 0;
          for (int b = 0; b < 16; ++b)
            if (job.bits[i + size_t(b)]) value = uint16_t(value | (1u << b));
          outcome = WriteWordsNow(job.unit, job.area, word, {value});
          i += 16;
          ++word;
          continue;
        }
        outcome = WriteBitNow(job.unit, job.area, word, bit, job.bits[i]);
        ++i;
        if (++bit == 16) {
          bit = 0;
          ++word;
        }
      }
      break;
    }
    case Job::WriteTag: outcome = WriteTagNow(job); break;
    case Job::Read: break;
  }
  if (outcome.status == Status::Ok && mode_before == 2 && !mode_gate) {
    ReadMode(*unit);
    if (unit->mode == 3) {
      ++counters_.mode_switches;
      Log(LogLevel::Warning, "line %s: unit %s was switched from RUN to MONITOR by the driver to take a write",
          config_.name.c_str(), unit->config.name.c_str());
    }
  } else if (mode_gate) {
    unit->mode = -1;  // read again before the next write
  }
  job.done(outcome);
}

void LineScheduler::RunReads(std::vector<Job>& jobs) {
  ++counters_.on_demand_reads;
  const Job& head = jobs.front();
  Outcome outcome;
  if (!Available(head.unit, &outcome)) {
    for (Job& job : jobs) job.done(outcome);
    return;
  }
  int begin = head.first, end = head.first + head.count;
  for (const Job& job : jobs) {
    begin = std::min(begin, job.first);
    end = std::max(end, job.first + job.count);
  }
  outcome = ReadBlock(head.unit, head.area, begin, end - begin, false);
  for (Job& job : jobs) {
    if (outcome.status != Status::Ok) {
      job.done({outcome.status, outcome.message, {}});
      continue;
    }
    Outcome mine;
    mine.words.assign(outcome.words.begin() + (job.first - begin),
                      outcome.words.begin() + (job.first - begin + job.count));
    job.done(mine);
  }
}

Outcome LineScheduler::ReadTagNow(size_t index, std::vector<double>* numbers, std::string* text) {
  const ScanTag& tag = scan_tags_[index];
  ParsedGate gate{tag.address, tag.gate_type, tag.count};
  std::vector<uint8_t> data(StorageSize(tag.address, tag.gate_type, tag.count));
  const int32_t result = Timed([&] { return channel_.Read(gate, data.data()); });
  if (result != KIV_OK) return Fail(tag.unit, result);
  Answered(tag.unit);
  for (int i = 0; i < tag.count; ++i) {
    switch (tag.gate_type) {
      case KIV_GATE_FLOAT: {
        float value;
        std::memcpy(&value, data.data() + 4 * i, 4);
        numbers->push_back(double(value));
        break;
      }
      case KIV_GATE_32BIT_4:
      case KIV_GATE_32BIT_5: {
        uint32_t value;
        std::memcpy(&value, data.data() + 4 * i, 4);
        numbers->push_back(kiv::IsLongBcdKind(tag.address.area) ? double(value) : double(int32_t(value)));
        break;
      }
      case KIV_GATE_STRING:
        if (tag.count == 1) *text = reinterpret_cast<const char*>(data.data());
        break;
      case KIV_GATE_DIGITAL: numbers->push_back(tag.count == 1 ? Word16(data, 2) : data[size_t(i)]); break;
      default: numbers->push_back(tag.count == 1 ? Word16(data, 2) : Word16(data, size_t(2 * i))); break;
    }
  }
  return {};
}

Outcome LineScheduler::WriteTagNow(const Job& job) {
  const ScanTag* tag = nullptr;
  for (const ScanTag& t : scan_tags_)
    if (t.tag_id == job.tag) tag = &t;
  ParsedGate gate{tag->address, tag->gate_type, tag->count};
  std::vector<uint8_t> data(StorageSize(tag->address, tag->gate_type, tag->count));
  if (tag->gate_type == KIV_GATE_STRING) {
    if (tag->count != 1) return {Status::Refused, "string blocks are read only", {}};
    if (job.text.size() + 1 > data.size()) return {Status::Refused, "the text is longer than the tag", {}};
    std::memcpy(data.data(), job.text.data(), job.text.size());
  } else {
    if (int(job.numbers.size()) != tag->count)
      return {Status::Refused, "the tag takes " + std::to_string(tag->count) + " value(s)", {}};
    for (int i = 0; i < tag->count; ++i) {
      const double v = job.numbers[size_t(i)];
      switch (tag->gate_type) {
        case KIV_GATE_FLOAT: {
          const float f = float(v);
          std::memcpy(data.data() + 4 * i, &f, 4);
          break;
        }
        case KIV_GATE_32BIT_4:
        case KIV_GATE_32BIT_5: {
          if (v < INT32_MIN || v > UINT32_MAX || v != double(int64_t(v)))
            return {Status::Refused, "not a 32-bit integer", {}};
          const uint32_t w = uint32_t(int64_t(v));
          std::memcpy(data.data() + 4 * i, &w, 4);
          break;
        }
        case KIV_GATE_DIGITAL: {
          if (v != 0 && v != 1) return {Status::Refused, "a bit takes 0 or 1", {}};
          const uint16_t w = uint16_t(v);
          if (tag->count == 1) std::memcpy(data.data() + 2, &w, 2);
          else data[size_t(i)] = uint8_t(w);
          break;
        }
        default: {
          if (v < -32768 || v > 65535 || v != double(int64_t(v))) return {Status::Refused, "not a 16-bit integer", {}};
          const uint16_t w = uint16_t(int64_t(v));
          std::memcpy(data.data() + (tag->count == 1 ? 2 : 2 * i), &w, 2);
          break;
        }
      }
    }
  }
  const int32_t result = Timed([&] { return channel_.Write(gate, data.data()); });
  if (result != KIV_OK) return Fail(tag->unit, result);
  Answered(tag->unit);
  return {};
}

void LineScheduler::RunScan(Scan& scan) {
  const auto now = Clock::now();
  const int64_t lag = std::chrono::duration_cast<milliseconds>(now - scan.due).count();
  UnitState* unit = Unit(scan.block.unit);
  // A unit in its back-off is late by design; its lag is not the line's.
  if (!unit || !unit->demoted) {
    counters_.scan_lag_ms = lag;
    if (lag > counters_.scan_lag_max_ms) counters_.scan_lag_max_ms = lag;
  }
  ++counters_.scans;
  // The next scan keeps to its grid unless it fell a whole period behind.
  scan.due += milliseconds(scan.block.period_ms);
  if (scan.due < now) scan.due = now + milliseconds(scan.block.period_ms);
  const ScanBlock& block = scan.block;
  if (!block.words) {
    std::vector<double> numbers;
    std::string text;
    const Outcome outcome = ReadTagNow(block.tags[0], &numbers, &text);
    const size_t id = scan_tags_[block.tags[0]].tag_id;
    if (outcome.status == Status::Ok) cache_->SetTag(id, std::move(numbers), std::move(text));
    else if (outcome.status == Status::Refused) cache_->FailTag(id, outcome.message);
    return;
  }
  const Outcome outcome = ReadBlock(block.unit, block.area, block.first, block.count, true);
  for (size_t index : block.tags) {
    const ScanTag& tag = scan_tags_[index];
    if (outcome.status == Status::Refused) cache_->FailTag(tag.tag_id, outcome.message);
    if (outcome.status != Status::Ok) continue;
    const size_t at = size_t(tag.address.offset - block.first);
    std::vector<double> numbers;
    if (tag.gate_type == KIV_GATE_DIGITAL) numbers.push_back((outcome.words[at] >> tag.address.bit) & 1);
    else
      for (int i = 0; i < tag.count; ++i) numbers.push_back(outcome.words[at + size_t(i)]);
    cache_->SetTag(tag.tag_id, std::move(numbers));
  }
}

}  // namespace gw
