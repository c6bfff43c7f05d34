// The scan planner (see plan.h): wire costs, where tags lie, and the
// joining of tags into block reads across periods.
#include "plan.h"

#include <algorithm>
#include <limits>
#include <map>
#include <numeric>
#include <tuple>

#include "address/address.h"

namespace gw {

namespace {
// C-mode read frames (Omron C-series Host Link manual, "Command and
// response formats"): "@UU" + header 2 + begin 4 + count 4 + FCS 2 + "*" CR
// = 17 characters (RD, RH, ... and RG alike); the response "@UU" + header 2
// + end code 2 + data + FCS 2 + terminator ("*" CR on the last frame, CR
// alone on the others, each answered by a CR from the host). A first frame
// carries 120 data characters (30 words), the next ones 124 (the frame
// size limit of 131 characters).
constexpr int kCommandChars = 17;
constexpr int kFirstFrameChars = 120;
constexpr int kNextFrameChars = 124;

// Characters of reply data per element of a block: four per word, one
// per completion flag.
int CharsPerElement(ReadKind kind) { return kind == ReadKind::Flags ? 1 : 4; }

double PerSecond(double cost_s, int period_ms) { return cost_s * 1000.0 / double(std::max(1, period_ms)); }
}  // namespace

double CharTime(const hltools::SerialLine& line) {
  const int bits = 1 + line.data_bits + (line.parity != hltools::Parity::None ? 1 : 0) + line.stop_bits;
  return double(bits) / double(line.baud ? line.baud : 9600);
}

double ReadCostChars(const LineTiming& timing, int data_chars) {
  const double ct = CharTime(timing.line);
  const double gap = timing.frame_gap_ms / 1000.0;
  const double turnaround = timing.turnaround_ms / 1000.0;
  int frames = 1;
  if (data_chars > kFirstFrameChars) frames += (data_chars - kFirstFrameChars + kNextFrameChars - 1) / kNextFrameChars;
  const int reply_chars = 7 + data_chars + frames * 2 + (frames - 1) * 1 + 2;
  const int host_chars = kCommandChars + (frames - 1);  // a CR asks for each further frame
  return (reply_chars + host_chars) * ct + frames * (gap + turnaround);
}

double ReadCost(const LineTiming& timing, int words) { return ReadCostChars(timing, 4 * words); }

std::optional<Area> WordTagArea(const ScanTag& tag) {
  const char letter = kiv::AreaLetter(tag.address.area);
  // A modifier or a string length: not plain words.
  if (tag.address.area != kiv::MakeArea(letter)) return std::nullopt;
  if (tag.gate_type == KIV_GATE_DIGITAL) {
    if (tag.address.bit < 0 || tag.count != 1) return std::nullopt;
  } else if (tag.gate_type < KIV_GATE_16BIT_0 || tag.gate_type > KIV_GATE_16BIT_2) {
    return std::nullopt;
  }
  return AreaOfLetter(letter);
}

int WordTagSpan(const ScanTag& tag) { return tag.gate_type == KIV_GATE_DIGITAL ? 1 : tag.count; }

std::optional<BlockSpan> BlockSpanOf(const ScanTag& tag) {
  const uint32_t code = tag.address.area;
  const char letter = kiv::AreaLetter(code);
  if (tag.count < 1) return std::nullopt;
  if (kiv::IsTimerStatus(code))
    return tag.gate_type == KIV_GATE_DIGITAL
               ? std::optional(BlockSpan{ReadKind::Flags, Area::DM, tag.address.offset, tag.count})
               : std::nullopt;
  const auto area = kiv::IsWordArea(letter) ? AreaOfLetter(letter) : std::nullopt;
  if (!area) return std::nullopt;
  if (const auto plain = WordTagArea(tag))
    return BlockSpan{ReadKind::Words, *plain, tag.address.offset, WordTagSpan(tag)};
  const bool typed = (kiv::IsFloatKind(code) && tag.gate_type == KIV_GATE_FLOAT) ||
                     ((kiv::IsLongKind(code) || kiv::IsLongBcdKind(code)) && kiv::IsGate32Bit(tag.gate_type));
  // Strings of an even length: whole words each. An odd one shares a word
  // with its neighbour, which only the driver's own read sorts out.
  const uint32_t length = kiv::IsString(code) ? kiv::StringLength(code) : 0;
  const bool text =
      tag.gate_type == KIV_GATE_STRING && length > 0 && length % 2 == 0 && length <= uint32_t(KIV_STRING_SLOT_SIZE - 1);
  if (!typed && !text) return std::nullopt;
  return BlockSpan{ReadKind::Words, *area, int(kiv::ElementWords(code, tag.address.offset)),
                   int(kiv::ElementWords(code, tag.count))};
}

long TagReadChars(const ScanTag& tag) {
  const uint32_t code = tag.address.area;
  const char letter = kiv::AreaLetter(code);
  const long count = std::max(1, tag.count);
  if (kiv::IsTimerStatus(code)) return count;
  if (kiv::IsWordArea(letter)) return 4 * long(kiv::ElementWords(code, count));
  if (letter == kiv::kAreaDmBuffer) return 4 * count;
  if (letter == kiv::kAreaError) return 8;
  return 4;  // set values, status
}

bool FitsOneRead(const ScanTag& tag) { return TagReadChars(tag) <= kMaxReadChars; }

namespace {

ScanBlock Single(const LineTiming& timing, const std::vector<ScanTag>& tags, size_t i) {
  ScanBlock block;
  block.unit = tags[i].unit;
  block.period_ms = tags[i].period_ms;
  block.kind = ReadKind::Gate;
  block.first = tags[i].address.offset;
  block.count = tags[i].count;
  block.tags = {i};
  block.cost_s = ReadCostChars(timing, int(std::min<long>(TagReadChars(tags[i]), kMaxReadChars)));
  return block;
}

// Tags whose words overlap: one read must carry them all, or a word would
// be read twice.
struct Atom {
  int begin = 0, end = 0;
  int period_ms = 0;
  std::vector<size_t> tags;
};

struct Member {
  BlockSpan span;
  size_t tag = 0;
};

std::vector<Atom> AtomsOf(std::vector<Member>& members, const std::vector<ScanTag>& tags) {
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return std::tie(a.span.first, a.span.count, a.tag) < std::tie(b.span.first, b.span.count, b.tag);
  });
  std::vector<Atom> atoms;
  for (const Member& m : members) {
    const int end = m.span.first + m.span.count;
    if (atoms.empty() || m.span.first >= atoms.back().end) {
      atoms.push_back({m.span.first, end, tags[m.tag].period_ms, {m.tag}});
      continue;
    }
    Atom& atom = atoms.back();
    atom.end = std::max(atom.end, end);
    atom.period_ms = std::min(atom.period_ms, tags[m.tag].period_ms);
    atom.tags.push_back(m.tag);
  }
  return atoms;
}

ScanBlock BlockOf(const LineTiming& timing, int unit, const BlockSpan& kind, int begin, int end, int period_ms,
                  std::vector<size_t> members) {
  ScanBlock block;
  block.unit = unit;
  block.kind = kind.kind;
  block.area = kind.area;
  block.period_ms = period_ms;
  block.first = begin;
  block.count = end - begin;
  block.tags = std::move(members);
  block.cost_s = ReadCostChars(timing, block.count * CharsPerElement(kind.kind));
  return block;
}

// The least-load split of one unit and area's atoms (in address order)
// into runs: best[j] is the least load of the first j atoms.
void PlanGroup(const LineTiming& timing, int unit, const BlockSpan& kind, std::vector<Member>& members,
               const std::vector<ScanTag>& tags, std::vector<ScanBlock>* plan) {
  const int per = CharsPerElement(kind.kind);
  std::vector<Atom> atoms;
  for (Atom& atom : AtomsOf(members, tags)) {
    if ((atom.end - atom.begin) * per <= kMaxReadChars) {
      atoms.push_back(std::move(atom));
      continue;
    }
    // Overlapping tags wider together than one read: each its own read.
    for (size_t t : atom.tags) {
      const BlockSpan span = *BlockSpanOf(tags[t]);
      plan->push_back(BlockOf(timing, unit, kind, span.first, span.first + span.count, tags[t].period_ms, {t}));
    }
  }
  const size_t n = atoms.size();
  std::vector<double> best(n + 1, std::numeric_limits<double>::infinity());
  std::vector<size_t> from(n + 1, 0);
  best[0] = 0;
  for (size_t j = 1; j <= n; ++j) {
    const int end = atoms[j - 1].end;
    int period = std::numeric_limits<int>::max();
    for (size_t i = j; i >= 1; --i) {
      const int span = end - atoms[i - 1].begin;
      if (span * per > kMaxReadChars) break;
      period = std::min(period, atoms[i - 1].period_ms);
      const double load = best[i - 1] + PerSecond(ReadCostChars(timing, span * per), period);
      if (load < best[j]) {
        best[j] = load;
        from[j] = i - 1;
      }
    }
  }
  std::vector<ScanBlock> blocks;
  for (size_t j = n; j > 0; j = from[j]) {
    std::vector<size_t> run;
    int period = std::numeric_limits<int>::max();
    for (size_t k = from[j]; k < j; ++k) {
      run.insert(run.end(), atoms[k].tags.begin(), atoms[k].tags.end());
      period = std::min(period, atoms[k].period_ms);
    }
    blocks.push_back(BlockOf(timing, unit, kind, atoms[from[j]].begin, atoms[j - 1].end, period, std::move(run)));
  }
  plan->insert(plan->end(), blocks.rbegin(), blocks.rend());
}

}  // namespace

std::vector<ScanBlock> PlanScan(const LineTiming& timing, const std::vector<ScanTag>& tags) {
  std::vector<ScanBlock> plan;
  // Block-read tags grouped by unit, kind of read and area.
  std::map<std::tuple<int, int, int>, std::vector<Member>> groups;
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto span = BlockSpanOf(tags[i]);
    // A tag longer than one transaction goes alone, and the driver says why it cannot be read.
    if (span && span->count * CharsPerElement(span->kind) <= kMaxReadChars)
      groups[{tags[i].unit, int(span->kind), int(span->area)}].push_back({*span, i});
    else plan.push_back(Single(timing, tags, i));
  }
  for (auto& [key, members] : groups) {
    const BlockSpan kind{ReadKind(std::get<1>(key)), Area(std::get<2>(key)), 0, 0};
    PlanGroup(timing, std::get<0>(key), kind, members, tags, &plan);
  }
  return plan;
}

std::vector<ScanBlock> PlanOnePerTag(const LineTiming& timing, const std::vector<ScanTag>& tags) {
  std::vector<ScanBlock> plan;
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto span = BlockSpanOf(tags[i]);
    if (span && span->count * CharsPerElement(span->kind) <= kMaxReadChars)
      plan.push_back(
          BlockOf(timing, tags[i].unit, *span, span->first, span->first + span->count, tags[i].period_ms, {i}));
    else plan.push_back(Single(timing, tags, i));
  }
  return plan;
}

double PlanCost(const std::vector<ScanBlock>& plan) {
  return std::accumulate(plan.begin(), plan.end(), 0.0,
                         [](double total, const ScanBlock& block) { return total + block.cost_s; });
}

double PlanLoad(const std::vector<ScanBlock>& plan) {
  return std::accumulate(plan.begin(), plan.end(), 0.0, [](double total, const ScanBlock& block) {
    return total + PerSecond(block.cost_s, block.period_ms);
  });
}

double LongestRead(const std::vector<ScanBlock>& plan) {
  double longest = 0;
  for (const ScanBlock& block : plan) longest = std::max(longest, block.cost_s);
  return longest;
}

}  // namespace gw
