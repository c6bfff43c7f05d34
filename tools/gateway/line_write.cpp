// The write rules, in one place for every caller (Modbus, MQTT): the unit
// must be available, neither it nor the area read-only, a mode write needs
// allow_mode_writes and a tag its writable flag. Then the write itself, cut
// into transactions the driver takes (word blocks of kMaxWriteWords; bits as
// whole words where they cover one, else one by one), and the watch for the
// driver's RUN to MONITOR switch.
#include "line.h"

#include <algorithm>

#include "address/address.h"
#include "log.h"

namespace gw {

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
        const size_t n = std::min<size_t>(hltools::kMaxWriteWords, job.words.size() - done);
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

}  // namespace gw
