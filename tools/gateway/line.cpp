// The scheduler of a line: its construction (tags, scan plan), start and
// stop, the submission of requests from any thread, and the thread itself,
// which takes a picture of its queues under the lock, asks NextStep
// (schedule.h) what comes next, and carries it out. The write rules are in
// line_write.cpp, unit and device health in line_health.cpp, the driver
// transactions in line_io.cpp.
#include "line.h"

#include <algorithm>
#include <iterator>

#include "gate_value.h"
#include "log.h"
#include "word_values.h"

namespace gw {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Maps each Status to the text used in log lines and messages; a value outside the enumerators
// falls through the switch to "?".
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

// Builds the driver's open parameters from the line's configuration, taking the port by argument
// so that Start can substitute the one port_source_ names; the frame gap and channel are cast to
// the driver's unsigned fields.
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

// Registers every configured tag with the cache, in unit order, and records its scan description.
// Each tag's index in scan_tags_ is the index the plan's blocks carry, so anything at or past
// scan_tags_.size() in a block is a learned range.
LineScheduler::LineScheduler(int index, LineConfig config, KivMainFn entry, TagCache* cache,
                             std::function<std::string()> port_source, std::shared_ptr<WireRing> wire)
    : index_(index),
      config_(std::move(config)),
      cache_(cache),
      port_source_(std::move(port_source)),
      channel_(entry, uint32_t(config_.channel)),
      wire_(wire ? std::move(wire) : std::make_shared<WireRing>(kWireEntries)) {
  // units_ and health_ grow together, one entry per configured unit, with each unit's float format
  // handed to the channel before any read.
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
      // A string gate makes the tag text and a digital gate makes it a bit; all other gate types
      // are numbers.
      info.text = tag.gate_type == KIV_GATE_STRING;
      info.bit = tag.gate_type == KIV_GATE_DIGITAL;
      // The loader checked a stated type against the address.
      info.raw_type = tag.stated ? tag.raw_type : NaturalValueType({tag.parsed, tag.gate_type, tag.count});
      info.eng = tag.eng;
      // A tag with engineering scaling is served as a double whatever its raw type; an unscaled
      // tag keeps its raw type.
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
  // ReadCost gives seconds; one word's exchange in milliseconds is the floor a measured write cost
  // starts from.
  write_floor_ms_ = ReadCost(timing, 1) * 1000;
  write_fixed_ms_ = write_floor_ms_ + 100;
  const auto now = Clock::now();
  // Every configured scan starts due at construction time, so the first pass over the plan begins
  // as soon as the thread runs.
  std::ranges::transform(plan_, std::back_inserter(scans_), [&](const ScanBlock& block) {
    return ScanSlot{block.unit, block.period_ms, now};
  });
  // Computed once from the configured plan only; Relearn and NoteClientRead compare learned and
  // client ranges against these, never against the plan with learned ranges in it.
  configured_words_ = ScannedWords(plan_);
  configured_share_ = ScanShareOf(plan_);
  // The first relearn comes kLearnEvery after construction.
  learn_at_ = now + kLearnEvery;
}

LineScheduler::~LineScheduler() { Stop(); }

void LineScheduler::Start() {
  // A port that fails to open still leads to a running thread: lost_ is set with a 200 ms
  // back-off, and the thread's Lost steps retry the reopen from reopen_at_.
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
    // The device node held at open time, compared later to tell a replaced device from the same
    // one.
    device_ = DeviceIdentity();
    Log(LogLevel::Info, "line %s: %s open, %zu units, %zu scan reads", config_.name.c_str(), port.c_str(),
        units_.size(), plan_.size());
  }
  thread_ = std::thread([this] { Run(); });
}

// Only marks the stop and empties the queues; the thread finishes its current step and returns
// when Decide sees stop_, and Stop joins it.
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
    // A second Stop, such as the destructor's after an explicit Stop, returns here; after Drain
    // alone the thread is still joinable, so Stop still joins it.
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

// A job is queued only while stop_ is clear; once stopping, the callback runs at once on the
// caller's thread, outside the lock, with Stopped.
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

// Read jobs go to reads_ and every write kind to writes_; NextStep decides between the two queues.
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

// Counted as rejected; the job never reaches the line.
void LineScheduler::Expire(Job& job) {
  ++counters_.rejected;
  job.done({Status::NoAnswer, "expired: the line did not reach the request in time", {}});
}

// The jobs are moved out under the lock, and their callbacks run after it is released, so a
// callback that submits again does not block on mutex_.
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
  // Runs with mutex_ held except inside wait_until; a wake from Submit or Drain, or a timeout,
  // rebuilds the picture from the queues as they are now.
  for (;;) {
    // The ticket vectors are members reused on each pass, cleared so that the picture shows only
    // the current queues.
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
    // Nothing to do: time to learn, or sleep until then at the latest.
    const bool learning = config_.learn_share > 0;
    // A Wait step is returned when relearning is due, so that Run does the relearn outside mutex_
    // and then asks again.
    if (learning && !lost_ && picture.now >= learn_at_) return step;
    // While learning is on and the device is present, the sleep ends no later than learn_at_.
    wake_.wait_until(lock, learning && !lost_ ? std::min(step.until, learn_at_) : step.until);
  }
}

// Takes the step's requests off their queue (under the lock).
void LineScheduler::Take(const Step& step, std::vector<Job>* jobs, std::vector<Job>* expired) {
  // Only write and read steps take jobs; the other kinds leave the queues alone.
  std::deque<Job>* queue = step.kind == Step::Write ? &writes_ : step.kind == Step::Reads ? &reads_ : nullptr;
  if (!queue) return;
  const auto take = [&](size_t i) { return std::move((*queue)[i]); };
  // The step's indices are positions in the queue as Decide pictured it; Take runs within the same
  // lock hold, so they still name the same jobs.
  std::ranges::transform(step.taken, std::back_inserter(*jobs), take);
  std::ranges::transform(step.expired, std::back_inserter(*expired), take);
  std::vector<size_t> gone = step.taken;
  gone.insert(gone.end(), step.expired.begin(), step.expired.end());
  // Erasing from the highest index down keeps the lower indices valid: erasing 2 then 5 would
  // shift the job at 5 to 4.
  std::sort(gone.rbegin(), gone.rend());
  for (size_t i : gone) queue->erase(queue->begin() + long(i));
}

void LineScheduler::Run() {
  for (;;) {
    // (Not while the device is lost: nothing is scanned then.)
    if (const auto now = Clock::now(); config_.learn_share > 0 && !lost_ && now >= learn_at_) Relearn(now);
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
        // Every queued request is answered DeviceLost; the reopen is tried only when the step asks
        // for it.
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
    // Only steps that used the line are charged: the step's own duration, and the time since the
    // last charged step ended, which includes any waiting in between.
    if (step.kind == Step::Write || step.kind == Step::Reads || step.kind == Step::Scan) {
      const Work kind = step.kind == Step::Write ? Work::Writes : step.kind == Step::Reads ? Work::Reads : Work::Scans;
      use_ = ChargeUse(use_, kind, std::chrono::duration<double, std::milli>(end - start).count(),
                       std::chrono::duration<double, std::milli>(end - use_at_).count());
      use_at_ = end;
    }
  }
}

// The jobs share one read of [begin, begin + count) for the head's unit and area; each job gets
// its own slice.
void LineScheduler::RunReads(std::vector<Job>& jobs, int begin, int count) {
  ++counters_.on_demand_reads;
  const Job& head = jobs.front();
  Outcome outcome;
  // A demoted unit or a lost device answers every joined job with the same refusal, without a
  // read.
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
    // The slice starts at the job's offset into the joined read: begin 100, count 20 and a job
    // asking 105..107 get words 5 to 7.
    mine.words.assign(outcome.words.begin() + (job.first - begin),
                      outcome.words.begin() + (job.first - begin + job.count));
    job.done(mine);
  }
}

void LineScheduler::RunScan(size_t index) {
  const auto now = Clock::now();
  ScanSlot& scan = scans_[index];
  // The lag is taken against the due time before it is advanced: a scan due at 1000 ms and run at
  // 1030 ms records 30.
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
  if (block.kind == ReadKind::Gate) {
    // A Gate block holds one tag read through its own gate.
    ScanAlone(block.tags[0]);
    return;
  }
  const Outcome outcome = block.kind == ReadKind::Flags
                              ? ReadFlags(block)
                              : ReadBlock(block.unit, block.area, block.first, block.count, true);
  // A refusal of a single-tag block falls through and fails that tag below; only blocks of several
  // tags are retried tag by tag.
  if (outcome.status == Status::Refused && block.tags.size() > 1) {
    // One tag's words the PLC refuses (beyond its memory) must not fail
    // its neighbours: each is read alone this time.
    for (size_t tag_index : block.tags) {
      if (tag_index >= scan_tags_.size()) continue;  // a learned range: no tag to fail
      const Status status = ScanAlone(tag_index);
      // A refusal moves on to the next tag; any other failure ends the retries for this pass.
      if (status != Status::Ok && status != Status::Refused) break;  // the unit stopped answering
    }
    return;
  }
  if (block.kind == ReadKind::Flags) {
    for (size_t tag_index : block.tags) {
      const ScanTag& tag = scan_tags_[tag_index];
      if (outcome.status == Status::Refused) cache_->FailTag(tag.tag_id, outcome.message);
      if (outcome.status != Status::Ok) continue;
      // The tag's flags start at its offset within the block: a block from 100 and a tag at 103
      // with count 2 take words 3 and 4.
      const auto first = outcome.words.begin() + (tag.address.offset - block.first);
      cache_->SetTag(tag.tag_id, std::vector<double>(first, first + tag.count));
    }
    return;
  }
  const UnitState* unit_state = Unit(block.unit);
  // A unit not found falls back to BCD floats.
  const int float_format = unit_state ? unit_state->config.float_format : KIV_FLOAT_BCD;
  for (size_t tag_index : block.tags) {
    if (tag_index >= scan_tags_.size()) continue;  // a learned range: its words are all it has
    const ScanTag& tag = scan_tags_[tag_index];
    if (outcome.status == Status::Refused) cache_->FailTag(tag.tag_id, outcome.message);
    if (outcome.status != Status::Ok) continue;
    const auto span = BlockSpanOf(tag);
    // BlockSpanOf gives where the tag's words begin; its distance from the block's first word is
    // the tag's offset in the answer.
    WordValue value = DecodeWords(tag, float_format, outcome.words.data() + (span->first - block.first));
    if (!value.error.empty()) cache_->FailTag(tag.tag_id, value.error);
    else cache_->SetTag(tag.tag_id, std::move(value.numbers), std::move(value.text));
  }
}

// Only Ok and Refused change the cache; any other status leaves the tag's value as it was and is
// returned to the caller.
Status LineScheduler::ScanAlone(size_t tag_index) {
  std::vector<double> numbers;
  std::string text;
  const Outcome outcome = ReadTagNow(tag_index, &numbers, &text);
  const size_t id = scan_tags_[tag_index].tag_id;
  if (outcome.status == Status::Ok) cache_->SetTag(id, std::move(numbers), std::move(text));
  else if (outcome.status == Status::Refused) cache_->FailTag(id, outcome.message);
  return outcome.status;
}

Outcome LineScheduler::ReadFlags(const ScanBlock& block) {
  // One TC status read for the flags of all the block's tags; the flags
  // come back as words of 0 and 1.
  const ScanTag& head = scan_tags_[block.tags[0]];
  // One digital gate over the whole block: the head tag's address with its offset moved to the
  // block's first element and its count widened to the block's.
  ParsedGate gate{head.address, KIV_GATE_DIGITAL, block.count};
  gate.address.offset = block.first;
  const hltools::GateShape shape{gate.address, gate.gate_type, gate.count};
  // The buffer is sized for the gate's shape, and each element is read back from it as a word.
  std::vector<uint8_t> data(hltools::StorageSize(shape));
  const int32_t result = Timed([&] { return channel_.Read(gate, data.data()); });
  if (result != KIV_OK) return Fail(block.unit, result);
  Answered(block.unit);
  Outcome outcome;
  outcome.words.reserve(size_t(block.count));
  for (int i = 0; i < block.count; ++i)
    outcome.words.push_back(uint16_t(hltools::ElementNumber(shape, data.data(), i)));
  return outcome;
}

// --- Scans that learn.

void LineScheduler::NoteClientRead(int unit, Area area, int first, int count, int fresh_ms) {
  // Reads the configured scans answer never make a range to learn: kept
  // out, they cannot crowd out the others.
  if (config_.learn_share <= 0 || Covered({unit, area, first, count}, configured_words_)) return;
  const auto now = Clock::now();
  std::lock_guard<std::mutex> lock(reads_mutex_);
  // Entries are dropped from the oldest end while the deque is full or its oldest is older than
  // kLearnWindow, so it never holds more than kMaxClientReads.
  while (!client_reads_.empty() &&
         (client_reads_.size() >= kMaxClientReads || now - client_reads_.front().at > kLearnWindow))
    client_reads_.pop_front();
  client_reads_.push_back({{unit, area, first, count}, now, fresh_ms});
}

void LineScheduler::Relearn(Clock::time_point now) {
  // The next relearn is scheduled first, so a pass that changes nothing still waits kLearnEvery.
  learn_at_ = now + kLearnEvery;
  std::vector<ClientRead> reads;
  {
    std::lock_guard<std::mutex> lock(reads_mutex_);
    while (!client_reads_.empty() && now - client_reads_.front().at > kLearnWindow) client_reads_.pop_front();
    reads.assign(client_reads_.begin(), client_reads_.end());
  }
  const LearnLimits limits{
      {config_.line, config_.frame_gap_ms, config_.turnaround_ms}, config_.learn_share, configured_share_};
  std::vector<LearnedScan> next = Learn(reads, learned_, configured_words_, limits, now);
  // LearnedScan equality compares every field, so the plan is rebuilt only when some range, period
  // or cost changed.
  if (next == learned_) return;
  const auto in = [](const std::vector<LearnedScan>& set, const LearnedScan& scan) {
    return std::ranges::find(set, scan) != set.end();
  };
  // A range whose period changes fails equality both ways and is logged as leaving and as joining.
  for (const LearnedScan& scan : learned_)
    if (!in(next, scan))
      Log(LogLevel::Info, "line %s: unit %02d %s %d..%d leaves the scans: no client read it lately",
          config_.name.c_str(), scan.words.unit, AreaName(scan.words.area), scan.words.first,
          scan.words.first + scan.words.count - 1);
  for (const LearnedScan& scan : next)
    if (!in(learned_, scan))
      Log(LogLevel::Info, "line %s: unit %02d %s %d..%d joins the scans every %d ms: clients keep reading it",
          config_.name.c_str(), scan.words.unit, AreaName(scan.words.area), scan.words.first,
          scan.words.first + scan.words.count - 1, scan.period_ms);
  Replan(next, now);
}

namespace {

// The same read at the same period: a block that keeps its place on the
// scan grid when the plan is made again.
bool SameRead(const ScanBlock& a, const ScanBlock& b) {
  // For word blocks the tag lists are not compared, so a learned block that reads the same words
  // at the same period keeps its due time even when its tag indices shift.
  return a.unit == b.unit && a.period_ms == b.period_ms && a.kind == b.kind && a.area == b.area && a.first == b.first &&
         a.count == b.count && (a.kind == ReadKind::Words || a.tags == b.tags);
}

}  // namespace

void LineScheduler::Replan(const std::vector<LearnedScan>& learned, Clock::time_point now) {
  // The planner sees a learned range as plain words of no tag, after the
  // configured tags.
  std::vector<ScanTag> tags = scan_tags_;
  for (const LearnedScan& scan : learned) {
    ParsedGate gate;
    const std::string text = WordAddressText(scan.words.unit, scan.words.area, scan.words.first);
    // Not expected for words a client could read; such a range stays
    // learned (no join and leave every half second) but unscanned.
    if (channel_.Parse(text, KIV_GATE_16BIT_0, scan.words.count, &gate) != KIV_OK) {
      Log(LogLevel::Warning, "line %s: %s (%d words) cannot be scanned: %s", config_.name.c_str(), text.c_str(),
          scan.words.count, channel_.message().c_str());
      continue;
    }
    ScanTag tag;
    tag.tag_id = size_t(-1);
    tag.unit = scan.words.unit;
    tag.address = gate.address;
    tag.gate_type = KIV_GATE_16BIT_0;
    tag.count = scan.words.count;
    tag.period_ms = scan.period_ms;
    tag.text = text;
    tags.push_back(tag);
  }
  std::vector<ScanBlock> next_plan = PlanScan({config_.line, config_.frame_gap_ms, config_.turnaround_ms}, tags);
  // Reads that stay keep their place on the grid; new ones are due now.
  std::vector<ScanSlot> slots;
  // A block matching an old one takes that block's due time, the last match winning; a block with
  // no match is due now.
  for (const ScanBlock& block : next_plan) {
    ScanSlot slot{block.unit, block.period_ms, now};
    for (size_t i = 0; i < plan_.size(); ++i)
      if (SameRead(plan_[i], block)) slot.due = scans_[i].due;
    slots.push_back(slot);
  }
  // Words the old plan scanned and the new one does not are taken out of the cache's scanned set
  // before the plan is swapped.
  for (const WordRange& words : WordsLeft(plan_, next_plan))
    cache_->UnscanWords(index_, words.unit, words.area, words.first, words.count);
  plan_ = std::move(next_plan);
  scans_ = std::move(slots);
  // learned_ takes the full list, including ranges that failed to parse, so they are not found new
  // on the next pass.
  learned_ = learned;
  counters_.learned_scans = int(learned_.size());
}

}  // namespace gw
