// The scheduler of a line: its construction (tags, scan plan), start and
// stop, the submission of requests from any thread, and the thread itself:
// writes first, then on-demand reads joined where they touch, then the scan
// that is most overdue. The write rules are in line_write.cpp, unit and
// device health in line_health.cpp, the driver transactions in line_io.cpp.
#include "line.h"

#include <algorithm>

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
