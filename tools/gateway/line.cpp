// The scheduler of a line: its construction (tags, scan plan), start and
// stop, the submission of requests from any thread, and the thread itself,
// which takes a picture of its queues under the lock, asks NextStep
// (schedule.h) what comes next, and carries it out. The write rules are in
// line_write.cpp, unit and device health in line_health.cpp, the driver
// transactions in line_io.cpp.
#include "line.h"

#include <algorithm>
#include <iterator>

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

}  // namespace

LineScheduler::LineScheduler(int index, LineConfig config, KivMainFn entry, TagCache* cache,
                             std::function<std::string()> port_source, std::shared_ptr<WireRing> wire)
    : index_(index),
      config_(std::move(config)),
      cache_(cache),
      port_source_(std::move(port_source)),
      channel_(entry, uint32_t(config_.channel)),
      wire_(wire ? std::move(wire) : std::make_shared<WireRing>(kWireEntries)) {
  for (const UnitConfig& unit : config_.units) {
    UnitState state;
    state.config = unit;
    units_.push_back(state);
    UnitHealth health;
    health.unit = unit.id;
    health_.push_back(health);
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
      info.bit = tag.gate_type == KIV_GATE_DIGITAL;
      // The loader checked a stated type against the address.
      info.raw_type = tag.stated ? tag.raw_type : NaturalValueType({tag.parsed, tag.gate_type, tag.count});
      info.eng = tag.eng;
      info.type = info.eng.scaled() ? ValueType::Double : info.raw_type;
      info.period_ms = tag.period_ms;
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
  // Until writes are measured: the wire time and the driver's 100 ms pause
  // after each write.
  word_ms_ = 4 * CharTime(config_.line) * 1000;
  write_floor_ms_ = ReadCost(timing, 1) * 1000;
  write_fixed_ms_ = write_floor_ms_ + 100;
  const auto now = Clock::now();
  std::ranges::transform(plan_, std::back_inserter(scans_), [&](const ScanBlock& block) {
    return ScanSlot{block.unit, block.period_ms, now};
  });
}

LineScheduler::~LineScheduler() { Stop(); }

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

void LineScheduler::Drain() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  FailAll(Status::Stopped, "the gateway is stopping");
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

LineScheduler::UnitState* LineScheduler::Unit(int unit) {
  const auto u = std::ranges::find_if(units_, [&](const UnitState& each) { return each.config.id == unit; });
  return u == units_.end() ? nullptr : &*u;
}

UnitHealth* LineScheduler::Health(int unit) {
  const auto h = std::ranges::find(health_, unit, &UnitHealth::unit);
  return h == health_.end() ? nullptr : &*h;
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

void LineScheduler::Expire(Job& job) {
  ++counters_.rejected;
  job.done({Status::NoAnswer, "expired: the line did not reach the request in time", {}});
}

void LineScheduler::FailAll(Status status, const std::string& message) {
  std::deque<Job> jobs;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto* queue : {&writes_, &reads_}) std::ranges::move(*queue, std::back_inserter(jobs));
    writes_.clear();
    reads_.clear();
  }
  for (Job& job : jobs) {
    ++counters_.rejected;
    job.done({status, message, {}});
  }
}

// --- The thread.

// Waits until NextStep has something to do (or the thread is to end).
Step LineScheduler::Decide(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    write_tickets_.clear();
    read_tickets_.clear();
    std::ranges::transform(writes_, std::back_inserter(write_tickets_), &Job::ticket);
    std::ranges::transform(reads_, std::back_inserter(read_tickets_), &Job::ticket);
    LinePicture picture;
    picture.now = Clock::now();
    picture.stop = stop_;
    picture.lost = lost_;
    picture.reopen_at = reopen_at_;
    picture.writes = write_tickets_;
    picture.reads = read_tickets_;
    picture.scans = scans_;
    picture.units = health_;
    picture.use = use_;
    Step step = NextStep(picture, kMaxReadWords);
    if (step.kind != Step::Wait) return step;
    wake_.wait_until(lock, step.until);
  }
}

// Takes the step's requests off their queue (under the lock).
void LineScheduler::Take(const Step& step, std::vector<Job>* jobs, std::vector<Job>* expired) {
  std::deque<Job>* queue = step.kind == Step::Write ? &writes_ : step.kind == Step::Reads ? &reads_ : nullptr;
  if (!queue) return;
  const auto take = [&](size_t i) { return std::move((*queue)[i]); };
  std::ranges::transform(step.taken, std::back_inserter(*jobs), take);
  std::ranges::transform(step.expired, std::back_inserter(*expired), take);
  std::vector<size_t> gone = step.taken;
  gone.insert(gone.end(), step.expired.begin(), step.expired.end());
  std::sort(gone.rbegin(), gone.rend());
  for (size_t i : gone) queue->erase(queue->begin() + long(i));
}

void LineScheduler::Run() {
  for (;;) {
    std::vector<Job> jobs, expired;
    Step step;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      step = Decide(lock);
      if (step.kind == Step::Stop) return;
      Take(step, &jobs, &expired);
    }
    // Take fills it through a back_inserter, which cppcheck does not follow.
    // cppcheck-suppress knownEmptyContainer
    for (Job& job : expired) Expire(job);
    const auto start = Clock::now();
    switch (step.kind) {
      case Step::Lost:
        FailAll(Status::DeviceLost, "the serial device of line " + config_.name + " is gone");
        if (step.reopen) HandleLostDevice();
        break;
      case Step::Write:
        if (!jobs.empty()) RunWrite(jobs.front());
        break;
      case Step::Reads:
        if (!jobs.empty()) RunReads(jobs, step.first, step.count);
        break;
      case Step::Scan: RunScan(step.scan); break;
      case Step::Stop:
      case Step::Wait: break;
    }
    // The step's line time counts against its kind's share.
    const auto end = Clock::now();
    if (step.kind == Step::Write || step.kind == Step::Reads || step.kind == Step::Scan) {
      const Work kind = step.kind == Step::Write ? Work::Writes : step.kind == Step::Reads ? Work::Reads : Work::Scans;
      use_ = ChargeUse(use_, kind, std::chrono::duration<double, std::milli>(end - start).count(),
                       std::chrono::duration<double, std::milli>(end - use_at_).count());
      use_at_ = end;
    }
  }
}

void LineScheduler::RunReads(std::vector<Job>& jobs, int begin, int count) {
  ++counters_.on_demand_reads;
  const Job& head = jobs.front();
  Outcome outcome;
  if (!Available(head.unit, &outcome)) {
    for (Job& job : jobs) job.done(outcome);
    return;
  }
  outcome = ReadBlock(head.unit, head.area, begin, count, false);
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

void LineScheduler::RunScan(size_t index) {
  const auto now = Clock::now();
  ScanSlot& scan = scans_[index];
  const int64_t lag = std::chrono::duration_cast<milliseconds>(now - scan.due).count();
  const UnitHealth* unit = FindUnit(health_, scan.unit);
  // A unit in its back-off is late by design; its lag is not the line's.
  if (!unit || !unit->demoted) {
    counters_.scan_lag_ms = lag;
    if (lag > counters_.scan_lag_max_ms) counters_.scan_lag_max_ms = lag;
  }
  ++counters_.scans;
  scan.due = NextScanDue(scan.due, scan.period_ms, now);
  const ScanBlock& block = plan_[index];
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
  for (size_t tag_index : block.tags) {
    const ScanTag& tag = scan_tags_[tag_index];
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
