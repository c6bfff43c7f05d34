#include "output.h"

#include <cstdio>
#include <iostream>
#include <sstream>

#include "console.h"
#include "json_text.h"

namespace hlpoll {

const char* ResultName(int32_t result) {
  return result == KIV_OK ? "ok" : result == KIV_REFUSED ? "refused" : "failed";
}

namespace {

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

using hltools::JsonString;  // every line stays one valid record

// A string's control bytes shown readably on a terminal.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) {
      char buffer[8];
      (void)std::snprintf(buffer, sizeof buffer, "\\x%02X", unsigned(c));
      out += buffer;
    } else {
      out += char(c);
    }
  }
  return out + "'";
}

std::string PlainLine(const Record& r) { return r.address + " = " + PlainValue(r); }

class PlainOutput : public Output {
 public:
  void Poll(const std::vector<Record>& records, const PollInfo&) override {
    std::string out;
    for (const Record& r : records) out += PlainLine(r) + "\n";
    std::cout << out << std::flush;
  }
};

// Redraws the header and the values in place; messages that came in since
// the last redraw are shown above it, so they stay on the screen.
class LiveOutput final : public Output {
 public:
  LiveOutput() { TheConsole().SetHolding(true); }
  ~LiveOutput() override { LiveOutput::Finish(); }
  void Poll(const std::vector<Record>& records, const PollInfo& info) override {
    std::ostringstream out;
    // After a stop message the cursor no longer stands below the display:
    // the last poll is drawn afresh under the message instead.
    if (drawn_ > 0 && !info.stopping) out << "\r\x1b[" << drawn_ << "A\x1b[J";
    std::cout << out.str() << std::flush;
    for (const std::string& line : TheConsole().TakeHeld()) (void)std::fprintf(stderr, "%s\n", line.c_str());
    (void)std::fflush(stderr);
    out.str("");
    out << info.port << "  " << info.line << "  timeout " << info.timeout_ms << " ms  unit " << info.units
        << "  |  poll " << info.number << " at " << info.time << ", every " << info.interval_ms << " ms\x1b[K\n";
    for (const Record& r : records) out << PlainLine(r) << "\x1b[K\n";
    drawn_ = int(records.size()) + 1;
    std::cout << out.str() << std::flush;
  }
  void Finish() override {
    if (finished_) return;
    finished_ = true;
    // The terminal echoed ^C where the cursor stood: start a clean line.
    std::cout << "\r\x1b[K" << std::flush;
    TheConsole().SetHolding(false);
  }

 private:
  int drawn_ = 0;
  bool finished_ = false;
};

class CsvOutput : public Output {
 public:
  CsvOutput() { std::cout << "time,address,unit,result,value,error\n" << std::flush; }
  void Poll(const std::vector<Record>& records, const PollInfo&) override {
    std::string out;
    char unit[8];
    for (const Record& r : records) {
      (void)std::snprintf(unit, sizeof unit, "%02d", r.unit);
      const std::string value = r.result == KIV_OK ? CsvField(r.value.text) : "";
      out += r.time + "," + CsvField(r.address) + "," + unit + "," + ResultName(r.result) + "," + value + "," +
             CsvField(r.error) + "\n";
    }
    std::cout << out << std::flush;
  }
};

class JsonOutput : public Output {
 public:
  void Poll(const std::vector<Record>& records, const PollInfo&) override {
    std::string out;
    for (const Record& r : records) {
      std::string value = "null";
      if (r.result == KIV_OK && r.value.type == Value::Number) value = r.value.text;
      if (r.result == KIV_OK && r.value.type == Value::Text) value = JsonString(r.value.text);
      out += "{\"time\":" + JsonString(r.time) + ",\"address\":" + JsonString(r.address) +
             ",\"unit\":" + std::to_string(r.unit) + ",\"result\":\"" + ResultName(r.result) + "\",\"value\":" + value +
             ",\"error\":" + (r.result == KIV_OK ? "null" : JsonString(r.error)) + "}\n";
    }
    std::cout << out << std::flush;
  }
};

}  // namespace

std::string PlainValue(const Record& r) {
  if (r.result != KIV_OK)
    return std::string("(") + ResultName(r.result) + (r.error.empty() ? "" : ": " + r.error) + ")";
  if (r.value.type == Value::Text) return Quoted(r.value.text);
  std::string text = r.value.text;
  if (r.word) {
    char hex[16];
    (void)std::snprintf(hex, sizeof hex, " (0x%04X)", unsigned(r.value.word));
    text += hex;
  }
  if (r.status) {
    const unsigned mode = (r.value.word >> 8) & 3;
    text += mode == 0 ? " PROGRAM" : mode == 2 ? " RUN" : mode == 3 ? " MONITOR" : "";
  }
  return text;
}

std::unique_ptr<Output> MakeOutput(Format format, bool live) {
  switch (format) {
    case Format::Csv: return std::make_unique<CsvOutput>();
    case Format::Json: return std::make_unique<JsonOutput>();
    case Format::Plain: break;
  }
  if (live) return std::make_unique<LiveOutput>();
  return std::make_unique<PlainOutput>();
}

}  // namespace hlpoll
