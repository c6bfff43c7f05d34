// One serial line's scheduler: a thread that owns the line's driver
// channel (the driver's contract: one thread per channel) and carries out
// what the rules of schedule.h decide: writes, on-demand reads (joined
// where they touch), the scans that are due, probes of demoted units.
//
// Any thread may submit requests; each gets its Outcome once, through its
// callback, called on the line's thread (keep it short; never wait on the
// line from it). Requests for a demoted unit or a lost device are answered
// at once without touching the line.
//
// A unit that does not answer (the driver's result 2 after its attempts) is
// demoted: skipped for backoff_min_ms, doubling up to backoff_max_ms, its
// values marked stale; after the back-off the next request or scan for it
// is a probe. A device that vanished (its node is gone) is closed, and
// reopened through the driver once it is back; the loss and the return are
// logged once each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cache.h"
#include "config.h"
#include "counters.h"
#include "driver.h"
#include "learn.h"
#include "plan.h"
#include "schedule.h"
#include "web_data.h"
#include "write_rules.h"

namespace gw {

enum class Status {
  Ok,
  Refused,     // the PLC or the driver refused (end code, address beyond memory)
  NoAnswer,    // the PLC did not answer (or answered garbage) in all attempts
  Demoted,     // the unit is in its back-off after not answering
  DeviceLost,  // the serial device is gone
  NotAllowed,  // read-only unit or area, or a mode write without the switch
  Stopped,     // the gateway is stopping
};
const char* StatusName(Status status);

struct Outcome {
  Status status = Status::Ok;
  std::string message;          // the driver's line or our reason
  std::vector<uint16_t> words;  // for word reads
};
using Done = std::function<void(const Outcome&)>;

class LineScheduler {
 public:
  // port_source, when set, names the line's current port (the built-in
  // simulator offers a new one after the line vanished).
  // wire, when given, takes the line's failures beside what else writes
  // into it (the built-in simulator's frames); otherwise the line has its own.
  LineScheduler(int index, LineConfig config, KivMainFn entry, TagCache* cache,
                std::function<std::string()> port_source = nullptr, std::shared_ptr<WireRing> wire = nullptr);
  ~LineScheduler();

  // Opens the line and starts the thread. A port that does not open is not
  // an error here: the line starts as a lost device and keeps trying.
  void Start();
  // The first half of a stop: requests not yet started are answered
  // Stopped at once, new ones too; the step under way (a write's
  // transactions included) runs to its end, and then the thread ends.
  void Drain();
  // Drain, wait for the thread, end the channel.
  void Stop();

  // Words of a word area. count 1..kMaxReadWords (reads) or any (writes,
  // cut into blocks of kMaxWriteWords).
  //
  // A request not started by its deadline is answered NoAnswer ("expired")
  // and never reaches the PLC: a client told that its write failed must not
  // find it done later.
  using Deadline = std::chrono::steady_clock::time_point;
  static constexpr Deadline kNoDeadline = Deadline::max();
  void ReadWords(int unit, Area area, int first, int count, Done done, Deadline deadline = kNoDeadline);
  void WriteWords(int unit, Area area, int first, std::vector<uint16_t> words, Done done,
                  Deadline deadline = kNoDeadline);
  // Bits from (word, bit) on, continuing into the next words; whole words
  // are written as words, the others bit by bit (the driver's
  // read-modify-write).
  void WriteBits(int unit, Area area, int word, int bit, std::vector<bool> bits, Done done,
                 Deadline deadline = kNoDeadline);
  // A tag's value: numbers (one per element) or text for a string tag;
  // only tags the configuration marks writable.
  void WriteTag(size_t tag_id, std::vector<double> numbers, std::string text, Done done,
                Deadline deadline = kNoDeadline);

  // A client read these words (answered from the cache or not; not when
  // refused), taking cached answers up to fresh_ms old: what the line
  // learns its extra scans from (learn.h). Any thread.
  void NoteClientRead(int unit, Area area, int first, int count, int fresh_ms);

  int index() const { return index_; }
  const LineConfig& config() const { return config_; }
  // The configured tags and the plan before the line starts (learned
  // scans then change the plan on the line's thread).
  const std::vector<ScanTag>& scan_tags() const { return scan_tags_; }
  const std::vector<ScanBlock>& plan() const { return plan_; }
  LineCounters& counters() { return counters_; }
  bool UnitDemoted(int unit) const;
  // A unit as the page shows it: its health (the reason and the time to its
  // next probe while demoted), its mode when known, its last error.
  UnitSnapshot UnitStatus(const UnitConfig& unit) const;
  // The line's recent traffic (web_data.h).
  const std::shared_ptr<WireRing>& wire() const { return wire_; }
  // What a write costs on this line (its fixed part measured here), so
  // that a caller can tell whether a write can finish in time.
  WriteCosts write_costs() const { return {write_fixed_ms_.load(), word_ms_}; }
  bool HasUnit(int unit) const;

 private:
  struct Job {
    enum Kind { Read, WriteWords, WriteBits, WriteTag } kind = Read;
    int unit = 0;
    Area area = Area::DM;
    int first = 0;
    int count = 0;
    int bit = 0;
    std::vector<uint16_t> words;
    std::vector<bool> bits;
    size_t tag = 0;
    std::vector<double> numbers;
    std::string text;
    Done done;
    Deadline deadline = kNoDeadline;
    Ticket ticket() const { return {unit, area, first, count, deadline}; }
  };
  struct UnitState {
    UnitConfig config;
    int mode = -1;            // status word bits 9-8: 0 PROGRAM, 2 RUN, 3 MONITOR; -1 unknown
    bool mode_asked = false;  // read once after the unit answers, for the page
  };

  // The thread (line.cpp): it asks NextStep what to do and does it.
  void Submit(Job job, bool write);
  void Expire(Job& job);
  void Run();
  Step Decide(std::unique_lock<std::mutex>& lock);
  void Take(const Step& step, std::vector<Job>* jobs, std::vector<Job>* expired);
  void RunReads(std::vector<Job>& jobs, int begin, int count);
  void RunScan(size_t index);
  // A tag read through its own gate into the cache.
  Status ScanAlone(size_t tag_index);
  Outcome ReadFlags(const ScanBlock& block);
  void FailAll(Status status, const std::string& message);
  UnitState* Unit(int unit);
  UnitHealth* Health(int unit);

  // The write rules and the cutting of a write into transactions
  // (line_write.cpp).
  void RunWrite(Job& job);

  // Unit and device health (line_health.cpp).
  Outcome Fail(int unit, int32_t result);
  Outcome Refuse(const std::string& message);
  bool Available(int unit, Outcome* refusal);
  void Answered(int unit);
  void HandleLostDevice();
  std::string DevicePath() const;
  // Which device node the path names now (0 when none); a change means the
  // device we hold is gone even though the name is there again.
  uint64_t DeviceIdentity() const;

  // Driver calls with counting, timing and failure handling (line_io.cpp).
  int32_t Timed(const std::function<int32_t()>& call);
  Outcome ReadBlock(int unit, Area area, int first, int count, bool scan);
  Outcome WriteWordsNow(int unit, Area area, int first, const std::vector<uint16_t>& words);
  Outcome WriteBitNow(int unit, Area area, int word, int bit, bool on);
  Outcome ReadTagNow(size_t tag_index, std::vector<double>* numbers, std::string* text);
  Outcome WriteTagNow(const Job& job);
  // After a write over a unit's words: the tags on them take the written
  // values (plain words and bits from the word cache at once); the others
  // are put on rereads_, for ReadAgain once the writer has its answer.
  void RefreshTags(int unit, Area area, int first, int count, size_t written = size_t(-1));
  void ReadAgain();
  std::vector<size_t> rereads_;  // indices into scan_tags_; line thread only
  void ReadMode(UnitState& unit);

  const int index_;
  const LineConfig config_;
  TagCache* cache_;
  std::function<std::string()> port_source_;
  DriverChannel channel_;
  LineCounters counters_;
  std::vector<UnitState> units_;
  std::vector<ScanTag> scan_tags_;
  std::vector<ScanBlock> plan_;
  std::vector<ScanSlot> scans_;                       // one per plan_ block; line thread only
  std::vector<UnitHealth> health_;                    // one per units_ entry; line thread only
  std::vector<Ticket> write_tickets_, read_tickets_;  // the queues' picture; line thread only

  mutable std::mutex mutex_;  // guards writes_, reads_, stop_, demoted_ below
  std::condition_variable wake_;
  std::deque<Job> writes_;
  std::deque<Job> reads_;
  bool stop_ = false;
  std::vector<int> demoted_;  // unit ids now demoted, for other threads
  // What UnitStatus shows, by unit id: written by the line's thread.
  struct UnitView {
    std::string reason;
    std::chrono::steady_clock::time_point retry_at{};
    int mode = -1;
    std::string last_error;
    std::chrono::system_clock::time_point last_error_time{};
  };
  std::map<int, UnitView> views_;
  void NoteError(int unit, const std::string& message);
  std::shared_ptr<WireRing> wire_;

  bool lost_ = false;    // line thread only
  uint64_t device_ = 0;  // DeviceIdentity() when the port was opened
  int lost_backoff_ms_ = 0;
  std::chrono::steady_clock::time_point reopen_at_{};
  std::thread thread_;

  double word_ms_ = 0;                     // four characters on the wire
  double write_floor_ms_ = 0;              // the wire time of a one-word exchange
  std::atomic<double> write_fixed_ms_{0};  // measured; written by the line's thread only
  void CountWrite(std::chrono::steady_clock::time_point start, int words, bool bit);

  // Scans that learn (line.cpp): the clients' reads, and on the line's
  // thread every kLearnEvery the decision of Learn carried out: the plan
  // made again from the configured tags and the learned ranges (entries
  // past scan_tags_ in the plan's tag indices, tied to no tag).
  static constexpr std::chrono::milliseconds kLearnEvery{500};
  static constexpr size_t kMaxClientReads = 4096;
  void Relearn(std::chrono::steady_clock::time_point now);
  void Replan(const std::vector<LearnedScan>& learned, std::chrono::steady_clock::time_point now);
  std::mutex reads_mutex_;  // guards client_reads_
  std::deque<ClientRead> client_reads_;
  std::vector<LearnedScan> learned_;         // line thread only
  std::vector<WordRange> configured_words_;  // the configured plan's word blocks (set once)
  double configured_share_ = 0;              // of the line, the configured plan's
  std::chrono::steady_clock::time_point learn_at_{};

  ShareUse use_;  // the line time each kind of work used lately; line thread only
  std::chrono::steady_clock::time_point use_at_ = std::chrono::steady_clock::now();
};

}  // namespace gw
