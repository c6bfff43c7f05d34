// The scan planner (see plan.h): wire costs and the joining of tags into
// block reads.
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
// response formats"): "@UU" + header 2 + begin word 4 + count 4 + FCS 2 +
// "*" CR = 17 characters; the response "@UU" + header 2 + end code 2 + data
// + FCS 2 + terminator ("*" CR on the last frame, CR alone on the others,
// each answered by a CR from the host). A first frame carries 30 words, the
// next ones 31 (the frame size limit of 131 characters).
constexpr int kCommandChars = 17;
constexpr int kFirstFrameWords = 30;
constexpr int kNextFrameWords = 31;
}  // namespace

double CharTime(const hltools::SerialLine& line) {
  const int bits = 1 + line.data_bits + (line.parity != hltools::Parity::None ? 1 : 0) + line.stop_bits;
  return double(bits) / double(line.baud ? line.baud : 9600);
}

double ReadCost(const LineTiming& timing, int words) {
  const double ct = CharTime(timing.line);
  const double gap = timing.frame_gap_ms / 1000.0;
  const double turnaround = timing.turnaround_ms / 1000.0;
  int frames = 1;
  if (words > kFirstFrameWords) frames += (words - kFirstFrameWords + kNextFrameWords - 1) / kNextFrameWords;
  const int reply_chars = 7 + 4 * words + frames * 2 + (frames - 1) * 1 + 2;
  const int host_chars = kCommandChars + (frames - 1);  // a CR asks for each further frame
  return (reply_chars + host_chars) * ct + frames * (gap + turnaround);
}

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

namespace {

int SingleTagWords(const ScanTag& tag) {
  const int per = int(kiv::ElementWords(tag.address.area, 1));
  return std::max(1, per) * std::max(1, tag.count);
}

ScanBlock Single(const LineTiming& timing, const std::vector<ScanTag>& tags, size_t i) {
  ScanBlock block;
  block.unit = tags[i].unit;
  block.period_ms = tags[i].period_ms;
  block.words = false;
  block.first = tags[i].address.offset;
  block.count = tags[i].count;
  block.tags = {i};
  block.cost_s = ReadCost(timing, SingleTagWords(tags[i]));
  return block;
}

}  // namespace

std::vector<ScanBlock> PlanScan(const LineTiming& timing, const std::vector<ScanTag>& tags) {
  std::vector<ScanBlock> plan;
  // Word tags grouped by unit, area and period.
  std::map<std::tuple<int, int, int>, std::vector<size_t>> groups;
  for (size_t i = 0; i < tags.size(); ++i) {
    const auto area = WordTagArea(tags[i]);
    // A tag longer than one transaction goes alone, and the driver says why it cannot be read.
    if (area && WordTagSpan(tags[i]) <= kMaxReadWords)
      groups[{tags[i].unit, int(*area), tags[i].period_ms}].push_back(i);
    else plan.push_back(Single(timing, tags, i));
  }
  for (auto& [key, members] : groups) {
    std::sort(members.begin(), members.end(), [&](size_t a, size_t b) {
      return std::make_pair(tags[a].address.offset, WordTagSpan(tags[a])) <
             std::make_pair(tags[b].address.offset, WordTagSpan(tags[b]));
    });
    const size_t n = members.size();
    // best[j]: least cost of the first j tags; from[j]: where the last block starts.
    std::vector<double> best(n + 1, std::numeric_limits<double>::infinity());
    std::vector<size_t> from(n + 1, 0);
    best[0] = 0;
    for (size_t j = 1; j <= n; ++j) {
      int end = 0;  // one past the last word of tags i-1..j-1
      for (size_t i = j; i >= 1; --i) {
        const ScanTag& t = tags[members[i - 1]];
        end = std::max(end, t.address.offset + WordTagSpan(t));
        const int span = end - t.address.offset;
        if (span > kMaxReadWords) break;
        const double cost = best[i - 1] + ReadCost(timing, span);
        if (cost < best[j]) {
          best[j] = cost;
          from[j] = i - 1;
        }
      }
    }
    std::vector<ScanBlock> blocks;
    for (size_t j = n; j > 0; j = from[j]) {
      ScanBlock block;
      block.unit = std::get<0>(key);
      block.area = Area(std::get<1>(key));
      block.period_ms = std::get<2>(key);
      int end = 0;
      block.first = tags[members[from[j]]].address.offset;
      for (size_t k = from[j]; k < j; ++k) {
        block.tags.push_back(members[k]);
        end = std::max(end, tags[members[k]].address.offset + WordTagSpan(tags[members[k]]));
      }
      block.count = end - block.first;
      block.cost_s = ReadCost(timing, block.count);
      blocks.push_back(std::move(block));
    }
    plan.insert(plan.end(), blocks.rbegin(), blocks.rend());
  }
  return plan;
}

std::vector<ScanBlock> PlanOnePerTag(const LineTiming& timing, const std::vector<ScanTag>& tags) {
  std::vector<ScanBlock> plan;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (const auto area = WordTagArea(tags[i])) {
      ScanBlock block;
      block.unit = tags[i].unit;
      block.period_ms = tags[i].period_ms;
      block.area = *area;
      block.first = tags[i].address.offset;
      block.count = WordTagSpan(tags[i]);
      block.tags = {i};
      block.cost_s = ReadCost(timing, block.count);
      plan.push_back(block);
    } else {
      plan.push_back(Single(timing, tags, i));
    }
  }
  return plan;
}

double PlanCost(const std::vector<ScanBlock>& plan) {
  return std::accumulate(plan.begin(), plan.end(), 0.0,
                         [](double total, const ScanBlock& block) { return total + block.cost_s; });
}

}  // namespace gw
