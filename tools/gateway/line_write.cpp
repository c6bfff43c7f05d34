// A write on the line, for every caller (Modbus, MQTT, Sparkplug, the
// page): the write rules (write_rules.h: read-only unit or area, the mode
// gate, a tag's writable flag), then the unit must be available; then the
// write itself in the transactions CutWords and CutBits decide, the watch
// for the driver's RUN to MONITOR switch, and the written values put into
// the cache.
#include "line.h"

#include <algorithm>

#include "address/address.h"
#include "log.h"
#include "write_rules.h"

namespace gw {

void LineScheduler::RunWrite(Job& job) {
  ++counters_.writes;
  Outcome outcome;
  int unit_id = job.unit;
  const ScanTag* tag = nullptr;
  if (job.kind == Job::WriteTag) {
    if (const auto t = std::ranges::find(scan_tags_, job.tag, &ScanTag::tag_id); t != scan_tags_.end()) tag = &*t;
    if (!tag) {
      job.done(Refuse("no such tag on line " + config_.name));
      return;
    }
    unit_id = tag->unit;
  }
  UnitState* unit = Unit(unit_id);
  if (!unit) {
    job.done(Refuse("unit " + std::to_string(unit_id) + " is not on line " + config_.name));
    return;
  }
  // One place for every write rule, whoever asks (Modbus, MQTT, Sparkplug,
  // the page); a write the rules refuse is refused as such even while the
  // unit is demoted, as Modbus refuses it before it reaches the line.
  WriteTarget target;
  target.mode_gate = tag && kiv::AreaLetter(tag->address.area) == kiv::kAreaStatus;
  if (job.kind != Job::WriteTag) target.area = job.area;
  else if (tag) target.area = AreaOfLetter(kiv::AreaLetter(tag->address.area));
  if (tag) {
    target.tag = true;
    target.tag_writable = tag->writable;
    target.tag_text = tag->text;
  }
  if (const auto refusal = WriteRefusal(unit->config, target)) {
    job.done(Refuse(*refusal));
    return;
  }
  if (!Available(unit_id, &outcome)) {
    job.done(outcome);
    return;
  }
  const bool mode_gate = target.mode_gate;
  // The driver switches a PLC in RUN mode to MONITOR when it refuses a
  // write; knowing the mode before the write tells whether that happened.
  if (unit->mode < 0) ReadMode(*unit);
  const int mode_before = unit->mode;

  switch (job.kind) {
    case Job::WriteWords:
    case Job::WriteBits: {
      const std::vector<WritePiece> pieces = job.kind == Job::WriteWords
                                                 ? CutWords(job.first, job.words, hltools::kMaxWriteWords)
                                                 : CutBits(job.first, job.bit, job.bits, hltools::kMaxWriteWords);
      for (size_t i = 0; i < pieces.size() && outcome.status == Status::Ok; ++i) {
        const WritePiece& piece = pieces[i];
        outcome = piece.bit < 0 ? WriteWordsNow(job.unit, job.area, piece.word, piece.words)
                                : WriteBitNow(job.unit, job.area, piece.word, piece.bit, piece.words[0] != 0);
      }
      break;
    }
    case Job::WriteTag: outcome = WriteTagNow(job); break;
    case Job::Read: break;
  }
  // The PLC said no (an end code): the client gets an exception, the
  // operator a line at the default level.
  if (outcome.status == Status::Refused)
    Log(LogLevel::Warning, "line %s: unit %s refused a write: %s", config_.name.c_str(), unit->config.name.c_str(),
        outcome.message.c_str());
  if (outcome.status == Status::Ok && mode_before == 2 && !mode_gate) {
    ReadMode(*unit);
    if (unit->mode == 3) {
      ++counters_.mode_switches;
      Log(LogLevel::Warning, "line %s: unit %s was switched from RUN to MONITOR by the driver to take a write",
          config_.name.c_str(), unit->config.name.c_str());
    }
  } else if (mode_gate) {
    unit->mode = -1;  // read again before the next write, and for the page
    unit->mode_asked = false;
  }
  // Every interface shows a write at once: the tags over the words written
  // take their new values (a failed write leaves them to their scans).
  if (outcome.status == Status::Ok && job.kind != Job::WriteTag) {
    const int words = job.kind == Job::WriteWords ? job.count : (job.bit + job.count + 15) / 16;
    RefreshTags(job.unit, job.area, job.first, words);
  }
  job.done(outcome);
  // Tags the gateway cannot decode from words are read again, after the
  // writer has its answer.
  ReadAgain();
}

}  // namespace gw
