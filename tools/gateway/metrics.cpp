// /metrics and /status formatted from a snapshot of copies (see metrics.h).
#include "metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <type_traits>

namespace gw {

namespace {

using SteadyClock = std::chrono::steady_clock;
using SystemClock = std::chrono::system_clock;

// The shortest text that reads back as the same double: a time since the
// epoch keeps its milliseconds, a count past 2^53 its nearest double.
std::string Number(double value) {
  // NaN and the infinities get the text format's own spellings, because to_chars would write them
  // in lower case without a sign.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char text[64];
  // to_chars with no format or precision writes the shortest text that parses back to the same
  // double, so 0.25 comes out as "0.25"; 64 bytes is more than any double needs.
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// Seconds since the epoch, to the millisecond.
double EpochSeconds(SystemClock::time_point t) {
  // The time is truncated to whole milliseconds before dividing, so 1234.5678 s after the epoch
  // becomes 1234567 ms and then 1234.567.
  return double(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()) / 1000;
}

double Seconds(SteadyClock::duration d) { return std::chrono::duration<double>(d).count(); }

// Busy fraction of a line since its scheduler was made.
double BusyFraction(const LineCounts& c, SteadyClock::time_point now) {
  // Busy time and wall time are taken separately, so their ratio is capped at 1. Example:
  // 30,000,000 µs busy over 60 s of wall time gives 0.5. A wall time of zero or less gives 0,
  // which also avoids dividing by zero.
  const double wall = Seconds(now - c.created);
  return wall > 0 ? std::min(1.0, double(c.busy_us) / 1e6 / wall) : 0.0;
}

// One metric family: HELP and TYPE once, then its samples together, as
// the text format requires.
class Family {
 public:
  // The header is written as soon as the family is built, so every sample of this family must go
  // to the same stream before any other family starts on it.
  Family(std::ostringstream& out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
    out_ << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
  }
  // Counts are written as the integers they are, every digit kept.
  template <typename T>
  void Sample(const std::string& labels, T value, const char* suffix = "") {
    // The suffix carries the histogram's "_bucket", "_sum" and "_count"; the braces appear only
    // when there are labels.
    out_ << name_ << suffix;
    if (!labels.empty()) out_ << '{' << labels << '}';
    out_ << ' ';
    // A bool becomes 1 or 0. Other integers go through to_string, so a uint64_t above 2^53 keeps
    // every digit; floating values go through Number.
    if constexpr (std::is_same_v<T, bool>) out_ << (value ? 1 : 0);
    else if constexpr (std::is_integral_v<T>) out_ << std::to_string(value);
    else out_ << Number(double(value));
    out_ << '\n';
  }

 private:
  std::ostringstream& out_;
  std::string name_;
};

std::string LineLabel(const LineSnapshot& line) { return "line=\"" + EscapeLabel(line.name) + "\""; }

// The exception codes the server answers with, always shown (from 0);
// any other code appears once it has been counted.
constexpr int kKnownExceptions[] = {0x01, 0x02, 0x03, 0x04, 0x0A, 0x0B};

// Used only when ReadProcess produced a snapshot. Each figure is a family of its own with one
// unlabelled sample.
void RenderProcess(std::ostringstream& out, const ProcessSnapshot& p) {
  Family(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.")
      .Sample("", p.cpu_seconds);
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.").Sample("", p.resident_bytes);
  Family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.").Sample("", p.virtual_bytes);
  Family(out, "process_open_fds", "gauge", "Number of open file descriptors.").Sample("", p.open_fds);
  Family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.").Sample("", p.max_fds);
  Family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.")
      .Sample("", p.start_time_seconds);
}

}  // namespace

// Only backslash, double quote and newline are changed, e.g. a"b becomes a\"b. Every other byte,
// tabs and non-UTF-8 bytes included, is copied as it is.
std::string EscapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Families come out in a fixed order. Each per-line family has one sample per entry of s.lines, in
// that order.
std::string RenderMetrics(const GatewaySnapshot& s) {
  std::ostringstream out;
  {
    Family f(out, "hostlink_gateway_info", "gauge", "The gateway's version and name (always 1).");
    // An info-style gauge: the value is always 1, and the information sits in the version and name
    // labels.
    f.Sample("version=\"" + EscapeLabel(s.version) + "\",name=\"" + EscapeLabel(s.name) + "\"", 1);
  }
  Family(out, "hostlink_gateway_start_time_seconds", "gauge", "When the gateway started, in seconds since the epoch.")
      .Sample("", EpochSeconds(s.started));
  // The process_* families are left out entirely when the snapshot has no process figures.
  if (s.process) RenderProcess(out, *s.process);
  {
    Family f(out, "hostlink_gateway_reloads_total", "counter", "Configuration reloads (SIGHUP), by result.");
    f.Sample("result=\"ok\"", s.reloads);
    f.Sample("result=\"failed\"", s.reload_failures);
  }
  // Each entry pairs a family name and help text with a captureless lambda, which converts to the
  // plain function pointer that reads the counter.
  struct Counter {
    const char* name;
    const char* help;
    uint64_t (*get)(const LineCounts&);
  };
  static const Counter kCounters[] = {
      {"hostlink_gateway_transactions_total", "Driver read and write calls on the line.",
       [](const LineCounts& c) { return c.transactions; }},
      {"hostlink_gateway_scans_total", "Scan reads done.", [](const LineCounts& c) { return c.scans; }},
      {"hostlink_gateway_on_demand_reads_total", "Reads for clients that the cache could not answer.",
       [](const LineCounts& c) { return c.on_demand_reads; }},
      {"hostlink_gateway_writes_total", "Writes sent to PLCs.", [](const LineCounts& c) { return c.writes; }},
      {"hostlink_gateway_demotions_total", "Units demoted for not answering.",
       [](const LineCounts& c) { return c.demotions; }},
      {"hostlink_gateway_mode_switches_total", "PLCs switched from RUN to MONITOR by the driver to take a write.",
       [](const LineCounts& c) { return c.mode_switches; }},
      {"hostlink_gateway_device_losses_total", "Times the serial device vanished.",
       [](const LineCounts& c) { return c.device_losses; }},
  };
  // The outer loop runs over counters and the inner loop over lines, so each family's samples stay
  // together under its one header.
  for (const Counter& counter : kCounters) {
    Family f(out, counter.name, "counter", counter.help);
    for (const auto& line : s.lines) f.Sample(LineLabel(line), counter.get(line.counters));
  }
  {
    Family f(out, "hostlink_gateway_failures_total", "counter",
             "Failed or rejected requests by kind: no_answer (silence or bad frames), refused (PLC end code or "
             "driver refusal), rejected (never sent: demoted unit, lost device, not allowed).");
    // Every line gets all three kinds, including those at zero.
    for (const auto& line : s.lines) {
      const LineCounts& c = line.counters;
      f.Sample(LineLabel(line) + ",kind=\"no_answer\"", c.failed_no_answer);
      f.Sample(LineLabel(line) + ",kind=\"refused\"", c.failed_refused);
      f.Sample(LineLabel(line) + ",kind=\"rejected\"", c.rejected);
    }
  }
  {
    Family f(out, "hostlink_gateway_transaction_seconds", "histogram", "Time of one driver call, on the line.");
    for (const auto& line : s.lines) {
      const LineCounts& c = line.counters;
      const std::string label = LineLabel(line);
      // Histogram buckets are cumulative: each le counts every observation at or below it.
      // transaction_ms_buckets holds one more slot than there are bounds, for overflow. Example:
      // bounds 10 and 50 ms with counts 3, 2 and 1 give le 0.01 = 3, le 0.05 = 5, +Inf = 6, and
      // _count = 6.
      uint64_t cumulative = 0;
      for (size_t b = 0; b < kTransactionBucketsMs.size(); ++b) {
        cumulative += c.transaction_ms_buckets[b];
        // The le label is in seconds, so each millisecond bound is divided by 1000 before
        // formatting.
        f.Sample(label + ",le=\"" + Number(kTransactionBucketsMs[b] / 1000) + "\"", cumulative, "_bucket");
      }
      cumulative += c.transaction_ms_buckets[kTransactionBucketsMs.size()];
      f.Sample(label + ",le=\"+Inf\"", cumulative, "_bucket");
      // The sum is kept in microseconds and written in seconds. _count equals the +Inf bucket, as
      // the format requires.
      f.Sample(label, double(c.transaction_us_sum) / 1e6, "_sum");
      f.Sample(label, cumulative, "_count");
    }
  }
  {
    Family f(out, "hostlink_gateway_line_busy_seconds_total", "counter", "Time spent inside the driver.");
    for (const auto& line : s.lines) f.Sample(LineLabel(line), double(line.counters.busy_us) / 1e6);
  }
  {
    Family f(out, "hostlink_gateway_line_busy_fraction", "gauge",
             "Share of wall time the line spent inside the driver since the line started.");
    // Every line is measured against the same steady_now, so the fractions all refer to one
    // instant.
    for (const auto& line : s.lines) f.Sample(LineLabel(line), BusyFraction(line.counters, s.steady_now));
  }
  {
    Family f(out, "hostlink_gateway_scan_lag_seconds", "gauge", "How late the last due scan started.");
    // Scan lag is kept in milliseconds and exported in seconds.
    for (const auto& line : s.lines) f.Sample(LineLabel(line), double(line.counters.scan_lag_ms) / 1000);
  }
  {
    Family f(out, "hostlink_gateway_scan_lag_max_seconds", "gauge", "The largest scan lag since the line started.");
    for (const auto& line : s.lines) f.Sample(LineLabel(line), double(line.counters.scan_lag_max_ms) / 1000);
  }
  {
    Family f(out, "hostlink_gateway_learned_scans", "gauge",
             "Word ranges clients keep reading that the line now scans on its own.");
    for (const auto& line : s.lines) f.Sample(LineLabel(line), line.counters.learned_scans);
  }
  {
    Family f(out, "hostlink_gateway_demoted_units", "gauge", "Units now skipped after not answering.");
    for (const auto& line : s.lines) f.Sample(LineLabel(line), line.counters.demoted_units);
  }
  {
    Family f(out, "hostlink_gateway_device_lost", "gauge", "1 while the line's serial device is gone.");
    for (const auto& line : s.lines) f.Sample(LineLabel(line), line.counters.device_lost);
  }
  {
    Family f(out, "hostlink_gateway_unit_up", "gauge",
             "1 while the unit answers: its line's device is there and the unit is not demoted.");
    // A unit counts as up only while it is not demoted and its line still has its device. A lost
    // device therefore shows every unit on that line as 0, whatever its demotion state.
    for (const auto& line : s.lines)
      for (const UnitSnapshot& unit : line.units)
        f.Sample(LineLabel(line) + ",unit=\"" + EscapeLabel(unit.name) + "\"",
                 !unit.demoted && !line.counters.device_lost);
  }
  {
    const auto now = s.now;
    // Tags are counted by line name and quality in the same single pass that collects ages.
    std::map<std::pair<std::string, Quality>, int> by_quality;
    // The age samples are buffered in a separate stream because their family header is written
    // now, while the tags family must be complete first. The buffer is appended once the tags
    // family is done.
    std::ostringstream ages;
    Family age(ages, "hostlink_gateway_tag_age_seconds", "gauge", "Age of the tag's last good read (the cache age).");
    for (const TagSnapshot& tag_value : s.tags) {
      const TagInfo& tag = tag_value.info;
      // Retired tags appear neither in the quality counts nor in the ages.
      if (tag.retired) continue;
      const TagValue* value = &tag_value.value;
      ++by_quality[{tag.line, value->quality}];
      // A default read_time means the tag has never been read successfully. Such a tag is still
      // counted by quality but has no age sample.
      if (value->read_time == SystemClock::time_point{}) continue;
      age.Sample("line=\"" + EscapeLabel(tag.line) + "\",unit=\"" + EscapeLabel(tag.unit) + "\",tag=\"" +
                     EscapeLabel(tag.name) + "\"",
                 std::max(0.0, std::chrono::duration<double>(now - value->read_time).count()));
    }
    Family f(out, "hostlink_gateway_tags", "gauge", "Scanned tags by quality.");
    // Each line gets three samples, Good, Stale and Failed, with 0 where no tag of that quality
    // was counted.
    for (const auto& line : s.lines)
      for (Quality q : {Quality::Good, Quality::Stale, Quality::Failed}) {
        const auto it = by_quality.find({line.name, q});
        f.Sample(LineLabel(line) + ",quality=\"" + QualityName(q) + "\"", it == by_quality.end() ? 0 : it->second);
      }
    out << ages.str();
  }
  if (s.modbus) {
    const ServerCounts& c = s.modbus->counters;
    Family(out, "hostlink_gateway_modbus_requests_total", "counter", "Modbus requests received.")
        .Sample("", c.requests);
    Family(out, "hostlink_gateway_modbus_cache_answers_total", "counter", "Modbus reads answered from the cache.")
        .Sample("", c.from_cache);
    {
      Family f(out, "hostlink_gateway_modbus_exceptions_total", "counter",
               "Modbus exception replies, by exception code (two hexadecimal digits).");
      // The known codes are always written, even at 0, so their series exist from the start; any
      // other code is written only once its count is nonzero. The label uses two upper-case hex
      // digits, so code 10 becomes code="0A".
      for (size_t code = 0; code < kExceptionCodes; ++code) {
        const bool known = std::find(std::begin(kKnownExceptions), std::end(kKnownExceptions), int(code)) !=
                           std::end(kKnownExceptions);
        if (!known && c.exceptions_by_code[code] == 0) continue;
        char label[16];
        (void)std::snprintf(label, sizeof label, "code=\"%02zX\"", code);
        f.Sample(label, c.exceptions_by_code[code]);
      }
    }
    Family(out, "hostlink_gateway_modbus_connections", "gauge", "Modbus clients connected now.")
        .Sample("", c.connections);
    Family(out, "hostlink_gateway_modbus_connections_refused_total", "counter",
           "Modbus clients closed at once (over the limit or outside the allow-list).")
        .Sample("", c.connections_refused);
  }
  if (s.mqtt) {
    const MqttCounts& c = s.mqtt->counters;
    Family(out, "hostlink_gateway_mqtt_connected", "gauge", "1 while the gateway is connected to its MQTT broker.")
        .Sample("", c.connected);
    Family(out, "hostlink_gateway_mqtt_connects_total", "counter", "Connections made to the MQTT broker.")
        .Sample("", c.connects);
    Family(out, "hostlink_gateway_mqtt_connection_losses_total", "counter", "Connections to the MQTT broker lost.")
        .Sample("", c.connection_losses);
    Family(out, "hostlink_gateway_mqtt_values_published_total", "counter", "Tag values published on MQTT.")
        .Sample("", c.values_published);
    Family(out, "hostlink_gateway_mqtt_values_skipped_total", "counter",
           "Tag changes within the deadband, not published.")
        .Sample("", c.values_skipped);
    Family(out, "hostlink_gateway_mqtt_writes_total", "counter", "MQTT set requests taken.").Sample("", c.writes);
    Family(out, "hostlink_gateway_mqtt_writes_refused_total", "counter",
           "MQTT set requests refused (not writable, malformed, busy) or failed on the line.")
        .Sample("", c.writes_refused);
  }
  if (s.sparkplug) {
    const SparkplugCounts& c = s.sparkplug->counters;
    Family(out, "hostlink_gateway_sparkplug_connected", "gauge",
           "1 while the Sparkplug edge node is connected to its broker.")
        .Sample("", c.connected);
    Family(out, "hostlink_gateway_sparkplug_primary_host_online", "gauge",
           "1 while the primary host says online (always 1 without a primary host).")
        .Sample("", c.host_online);
    Family(out, "hostlink_gateway_sparkplug_connects_total", "counter", "Sparkplug sessions begun.")
        .Sample("", c.connects);
    Family(out, "hostlink_gateway_sparkplug_connection_losses_total", "counter", "Sparkplug sessions lost.")
        .Sample("", c.connection_losses);
    Family(out, "hostlink_gateway_sparkplug_births_total", "counter", "NBIRTH messages published (rebirths included).")
        .Sample("", c.births);
    Family(out, "hostlink_gateway_sparkplug_messages_total", "counter", "Sparkplug messages published.")
        .Sample("", c.messages);
    Family(out, "hostlink_gateway_sparkplug_commands_total", "counter", "NCMD and DCMD metrics taken.")
        .Sample("", c.commands);
    Family(out, "hostlink_gateway_sparkplug_writes_refused_total", "counter",
           "DCMD writes refused (not writable, no such metric, busy) or failed on the line.")
        .Sample("", c.writes_refused);
  }
  if (s.http) {
    Family(out, "hostlink_gateway_http_requests_refused_total", "counter",
           "Monitoring requests refused: the client is outside [http] allow.")
        .Sample("", s.http->refused);
  }
  return out.str();
}

// Each line adds at most one reason, and a lost device is reported instead of the unit check. A
// line with no units at all fails too, because any_of over an empty range is false.
Health CheckHealth(const GatewaySnapshot& s) {
  Health health;
  for (const LineSnapshot& line : s.lines) {
    if (line.counters.device_lost) {
      health.text += "line " + line.name + ": serial device lost\n";
      continue;
    }
    const bool any_up =
        std::any_of(line.units.begin(), line.units.end(), [](const UnitSnapshot& unit) { return !unit.demoted; });
    if (!any_up) health.text += "line " + line.name + ": no unit answers\n";
  }
  // Health is decided by whether any reason was written; only after that is the text replaced with
  // "ok".
  health.healthy = health.text.empty();
  if (health.healthy) health.text = "ok\n";
  return health;
}

std::optional<ProcessSnapshot> ReadProcess() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat;
  // An empty or unreadable stat file gives nullopt.
  if (!std::getline(stat_file, stat)) return std::nullopt;
  // The command name, in parentheses, may hold blanks: fields count from
  // after its closing parenthesis, where field 3 (the state) starts.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the ')', whitespace splitting makes field[0] stat field 3; at() below maps stat field
  // numbers onto this vector.
  std::istringstream fields(stat.substr(close + 1));
  std::vector<std::string> field;
  for (std::string f; fields >> f;) field.push_back(f);
  // A field past the end of the line reads as 0. Text that stoull cannot parse throws, and the
  // catch below turns that into nullopt.
  const auto at = [&](size_t number) { return number - 3 < field.size() ? std::stoull(field[number - 3]) : 0ULL; };
  // utime, stime and starttime are counted in clock ticks; this is the number of ticks per second.
  const double ticks = double(sysconf(_SC_CLK_TCK));
  const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
  ProcessSnapshot p;
  try {
    // Fields 14 and 15 are user and system ticks. Example: 250 + 50 ticks at 100 ticks per second
    // gives 3.0 s.
    p.cpu_seconds = double(at(14) + at(15)) / ticks;
    p.virtual_bytes = at(23);
    // Field 23 is already in bytes; field 24 counts pages, so it is multiplied by the page size.
    p.resident_bytes = at(24) * page;
    uint64_t boot = 0;
    std::ifstream kernel_stat("/proc/stat");
    // Only the first word of each /proc/stat line is read, and the rest of the line is skipped,
    // until the btime line gives the boot time.
    for (std::string key; kernel_stat >> key;) {
      if (key == "btime") {
        kernel_stat >> boot;
        break;
      }
      kernel_stat.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    // Start time is boot time plus field 22, the ticks from boot to process start. If no btime
    // line was found, boot stays 0 and only the ticks since boot remain.
    p.start_time_seconds = double(boot) + double(at(22)) / ticks;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::error_code error;
  // Counting stops at the first error, so a failure partway leaves a partial count instead of
  // failing the whole snapshot.
  for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end; it.increment(error))
    ++p.open_fds;
  rlimit limit{};
  // This is the soft limit. max_fds stays 0 if getrlimit fails.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) p.max_fds = limit.rlim_cur;
  return p;
}

std::string RenderStatus(const GatewaySnapshot& s) {
  using nlohmann::json;
  const auto now = s.now;
  json doc;
  doc["name"] = s.name;
  doc["version"] = s.version;
  // Uptime uses the wall clock: the snapshot's now minus started.
  doc["uptime_s"] = std::chrono::duration<double>(now - s.started).count();
  // Health is judged from this same snapshot, so it agrees with the figures next to it.
  doc["healthy"] = CheckHealth(s).healthy;
  doc["reloads"] = {{"ok", s.reloads}, {"failed", s.reload_failures}};
  json lines = json::array();
  for (const LineSnapshot& line : s.lines) {
    const LineCounts& c = line.counters;
    json units = json::array();
    std::ranges::transform(line.units, std::back_inserter(units), [](const UnitSnapshot& unit) {
      return json{{"id", unit.id}, {"name", unit.name}, {"modbus_unit", unit.modbus_unit}, {"demoted", unit.demoted}};
    });
    json line_tags = json::array();
    // Tags are matched to lines by line index here, while /metrics groups them by line name. The
    // whole tag list is scanned once per line.
    for (const TagSnapshot& tag_value : s.tags) {
      const TagInfo& tag = tag_value.info;
      if (tag.retired || tag.line_index != line.index) continue;
      const TagValue* value = &tag_value.value;
      json t = {{"unit", tag.unit},
                {"name", tag.name},
                {"address", tag.address},
                {"quality", QualityName(value->quality)},
                {"type", ValueTypeName(tag.type)}};
      if (!tag.eng.unit.empty()) t["eng_unit"] = tag.eng.unit;
      // age_s appears only for tags read at least once, and unlike the metric it is not clamped at
      // 0.
      if (value->read_time != SystemClock::time_point{})
        t["age_s"] = std::chrono::duration<double>(now - value->read_time).count();
      // A reason is given only for tags whose quality is not Good.
      if (value->quality != Quality::Good) t["reason"] = value->reason;
      // A text tag shows its string; any other tag shows its array of numbers.
      if (tag.text) t["text"] = value->text;
      else t["values"] = value->numbers;
      line_tags.push_back(std::move(t));
    }
    lines.push_back(
        {{"name", line.name},
         {"port", line.port},
         {"baud", line.baud},
         {"device_lost", c.device_lost},
         {"busy_fraction", BusyFraction(c, s.steady_now)},
         {"scan_lag_ms", c.scan_lag_ms},
         {"scan_lag_max_ms", c.scan_lag_max_ms},
         {"transactions", c.transactions},
         {"failures", {{"no_answer", c.failed_no_answer}, {"refused", c.failed_refused}, {"rejected", c.rejected}}},
         {"scans", c.scans},
         {"on_demand_reads", c.on_demand_reads},
         {"learned_scans", c.learned_scans},
         {"writes", c.writes},
         {"demoted_units", c.demoted_units},
         {"mode_switches", c.mode_switches},
         {"device_losses", c.device_losses},
         {"units", std::move(units)},
         {"tags", std::move(line_tags)}});
  }
  doc["lines"] = std::move(lines);
  if (s.modbus) {
    const ServerCounts& c = s.modbus->counters;
    doc["modbus"] = {{"port", s.modbus->port},        {"requests", c.requests},
                     {"cache_answers", c.from_cache}, {"exceptions", c.exceptions},
                     {"connections", c.connections},  {"connections_refused", c.connections_refused}};
    // Unlike /metrics, only nonzero codes appear here. The 4-byte key holds two hex digits and the
    // NUL, e.g. code 11 gives "0B".
    json by_code = json::object();
    for (size_t code = 0; code < kExceptionCodes; ++code)
      if (c.exceptions_by_code[code]) {
        char key[4];
        (void)std::snprintf(key, sizeof key, "%02zX", code);
        by_code[key] = c.exceptions_by_code[code];
      }
    doc["modbus"]["exceptions_by_code"] = std::move(by_code);
  } else {
    // A disabled section is written as null, so the key is always present in the document.
    doc["modbus"] = nullptr;
  }
  if (s.mqtt) {
    const MqttCounts& c = s.mqtt->counters;
    json mqtt = {{"connected", c.connected},
                 {"client_id", s.mqtt->client_id},
                 {"connects", c.connects},
                 {"connection_losses", c.connection_losses},
                 {"values_published", c.values_published},
                 {"values_skipped", c.values_skipped},
                 {"writes", c.writes},
                 {"writes_refused", c.writes_refused}};
    // Said until the gateway kept its session long enough again.
    if (c.taken_over) mqtt["conflict"] = "another client uses this client id";
    doc["mqtt"] = std::move(mqtt);
  } else {
    doc["mqtt"] = nullptr;
  }
  if (s.sparkplug) {
    const SparkplugCounts& c = s.sparkplug->counters;
    json spb = {{"connected", c.connected},
                {"client_id", s.sparkplug->client_id},
                {"edge_node", s.sparkplug->edge_node},
                {"bdseq", c.bdseq},
                {"connects", c.connects},
                {"connection_losses", c.connection_losses},
                {"births", c.births},
                {"messages", c.messages},
                {"commands", c.commands},
                {"writes_refused", c.writes_refused}};
    // The primary host fields appear only when a primary host id is configured.
    if (!s.sparkplug->primary_host_id.empty()) {
      spb["primary_host"] = s.sparkplug->primary_host_id;
      spb["primary_host_online"] = c.host_online;
    }
    doc["sparkplug"] = std::move(spb);
  } else {
    doc["sparkplug"] = nullptr;
  }
  // Replace, not throw, on text that is not UTF-8 (a PLC string).
  return doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace gw
