// The JSON of the MQTT messages (tags, states, results), the parsing of
// set requests and the deadband test: pure.
#include "mqtt_payload.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace gw {

std::string IsoUtc(std::chrono::system_clock::time_point time) {
  if (time == std::chrono::system_clock::time_point{}) return "";
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const time_t seconds = time_t(ms / 1000);
  tm utc;
  gmtime_r(&seconds, &utc);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, int(ms % 1000));
  return text;
}

namespace {

std::string Number(double value) {
  if (!std::isfinite(value)) return "null";
  char text[32];
  // Integers as integers; others with enough digits to round-trip a float.
  if (value == std::floor(value) && std::fabs(value) < 1e15) (void)std::snprintf(text, sizeof text, "%.0f", value);
  else (void)std::snprintf(text, sizeof text, "%.9g", value);
  return text;
}

std::string TimeJson(std::chrono::system_clock::time_point time) {
  const std::string text = IsoUtc(time);
  return text.empty() ? "null" : "\"" + text + "\"";
}

bool SameNumber(double a, double b, double deadband) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return deadband > 0 ? std::fabs(a - b) <= deadband : a == b;
}

// Says why a payload is refused, for the one-line returns of the readers.
bool Refuse(std::string* error, std::string why) {
  *error = std::move(why);
  return false;
}

// A small JSON reader for set payloads: scalars, arrays of numbers and one
// object level. Depth and size are bounded by the payload's own length.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}
  void Blank() {
    while (at_ < s_.size() && std::strchr(" \t\r\n", s_[at_])) ++at_;
  }
  bool End() {
    Blank();
    return at_ == s_.size();
  }
  bool Peek(char c) {
    Blank();
    return at_ < s_.size() && s_[at_] == c;
  }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++at_;
    return true;
  }
  bool Word(const char* word) {
    Blank();
    if (s_.compare(at_, std::strlen(word), word) != 0) return false;
    at_ += std::strlen(word);
    return true;
  }
  // A number or true/false (1/0).
  bool Scalar(double* out) {
    if (Word("true")) {
      *out = 1;
      return true;
    }
    if (Word("false")) {
      *out = 0;
      return true;
    }
    Blank();
    if (at_ >= s_.size() || !(s_[at_] == '-' || (s_[at_] >= '0' && s_[at_] <= '9'))) return false;
    const char* begin = s_.c_str() + at_;
    char* end = nullptr;
    *out = std::strtod(begin, &end);
    if (end == begin || !std::isfinite(*out)) return false;
    // strtod takes more than JSON (hex, inf, nan): only digits, sign, '.', exponent.
    for (const char* p = begin; p < end; ++p)
      if (!std::strchr("0123456789+-.eE", *p)) return false;
    at_ += size_t(end - begin);
    return true;
  }
  bool String(std::string* out) {
    if (!Take('"')) return false;
    out->clear();
    while (at_ < s_.size()) {
      const char c = s_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= s_.size()) return false;
      const char e = s_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/': *out += e; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          // Only \u0000..\u00FF: a PLC string holds bytes.
          if (at_ + 4 > s_.size()) return false;
          char* end = nullptr;
          const std::string hex = s_.substr(at_, 4);
          const long code = std::strtol(hex.c_str(), &end, 16);
          if (end != hex.c_str() + 4 || code > 0xFF) return false;
          *out += char(code);
          at_ += 4;
          break;
        }
        default: return false;
      }
    }
    return false;
  }
  // A scalar for an id: its JSON text.
  bool Id(std::string* json) {
    Blank();
    const size_t begin = at_;
    std::string text;
    double number;
    if (Peek('"')) {
      if (!String(&text)) return false;
      *json = JsonString(text);
      return true;
    }
    if (Word("null")) {
      *json = "null";
      return true;
    }
    if (!Scalar(&number)) return false;
    *json = s_.substr(begin, at_ - begin);
    return true;
  }
  // Any JSON value, passed over unread (depth bounded by the text's length).
  bool Skip() {
    std::string text;
    double number;
    if (Peek('"')) return String(&text);
    if (Word("null") || Scalar(&number)) return true;
    const char open = Peek('[') ? '[' : (Peek('{') ? '{' : '\0');
    if (!open) return false;
    Take(open);
    const char close = open == '[' ? ']' : '}';
    if (Take(close)) return true;
    do {
      if (open == '{' && (!String(&text) || !Take(':'))) return false;
      if (!Skip()) return false;
    } while (Take(','));
    return Take(close);
  }
  // The value itself.
  bool Value(bool text_tag, SetRequest* request, std::string* error) {
    if (Peek('"')) {
      if (!text_tag) return Refuse(error, "this tag takes numbers, not text");
      if (!String(&request->text)) return Refuse(error, "a malformed JSON string");
      return true;
    }
    if (text_tag) return Refuse(error, "this tag takes text (a JSON string)");
    if (Take('[')) {
      if (Take(']')) return Refuse(error, "an empty array");
      do {
        double number;
        if (!Scalar(&number)) return Refuse(error, "an array of numbers expected");
        request->numbers.push_back(number);
      } while (Take(','));
      if (!Take(']')) return Refuse(error, "an array of numbers expected");
      return true;
    }
    double number;
    if (!Scalar(&number)) return Refuse(error, "a number, true, false or an array of numbers expected");
    request->numbers.push_back(number);
    return true;
  }

 private:
  const std::string& s_;
  size_t at_ = 0;
};

}  // namespace

std::string TagPayload(const TagInfo& info, const TagValue& value) {
  const auto element = [&](double number) -> std::string {
    if (info.bit && std::isfinite(number)) return number != 0 ? "true" : "false";
    return Number(number);
  };
  std::string out = "{\"value\":";
  const bool never_read = value.read_time == std::chrono::system_clock::time_point{};
  if (never_read) {
    out += "null";
  } else if (info.text) {
    out += JsonString(value.text);
  } else if (value.numbers.size() == 1 && info.count == 1) {
    out += element(value.numbers[0]);
  } else {
    out += "[";
    for (size_t i = 0; i < value.numbers.size(); ++i) out += (i ? "," : "") + element(value.numbers[i]);
    out += "]";
  }
  if (!info.eng.unit.empty()) out += ",\"unit\":" + JsonString(info.eng.unit);
  out += ",\"quality\":\"";
  out += QualityName(value.quality);
  out += "\"";
  if (value.quality != Quality::Good) out += ",\"reason\":" + JsonString(value.reason);
  out += ",\"time\":" + TimeJson(value.read_time) + "}";
  return out;
}

bool Publishable(const TagValue& value) {
  return value.read_time != std::chrono::system_clock::time_point{} || value.quality == Quality::Failed;
}

std::string StatePayload(const std::string& state, const std::string& reason,
                         std::chrono::system_clock::time_point time) {
  std::string out = "{\"state\":" + JsonString(state);
  if (!reason.empty()) out += ",\"reason\":" + JsonString(reason);
  return out + ",\"time\":" + TimeJson(time) + "}";
}

bool WorthPublishing(const TagValue& last, const TagValue& now, double deadband) {
  if (last.quality != now.quality || last.reason != now.reason || last.text != now.text) return true;
  if (last.numbers.size() != now.numbers.size()) return true;
  if ((last.read_time == std::chrono::system_clock::time_point{}) !=
      (now.read_time == std::chrono::system_clock::time_point{}))
    return true;
  for (size_t i = 0; i < now.numbers.size(); ++i)
    if (!SameNumber(last.numbers[i], now.numbers[i], deadband)) return true;
  return false;
}

bool ParseSetPayload(const std::string& payload, bool text_tag, SetRequest* request, std::string* error) {
  *request = {};
  Reader reader(payload);
  if (reader.Take('{')) {
    bool has_value = false;
    if (!reader.Peek('}')) {
      do {
        std::string key;
        if (!reader.String(&key) || !reader.Take(':')) return Refuse(error, "a malformed JSON object");
        if (key == "value") {
          if (has_value) return Refuse(error, "two values");
          if (!reader.Value(text_tag, request, error)) return false;
          has_value = true;
        } else if (key == "id") {
          if (!reader.Id(&request->id_json)) return Refuse(error, "id must be a string or a number");
        } else {
          return Refuse(error, "unknown key '" + key + "' (value, id)");
        }
      } while (reader.Take(','));
    }
    if (!reader.Take('}') || !reader.End()) return Refuse(error, "a malformed JSON object");
    if (!has_value) return Refuse(error, "no value");
    return true;
  }
  if (text_tag && !reader.Peek('"')) {
    request->text = payload;  // plain text, as mosquitto_pub -m sends it
    return true;
  }
  if (payload.empty()) return Refuse(error, "an empty message");
  if (!reader.Value(text_tag, request, error)) return false;
  if (!reader.End()) return Refuse(error, "text after the value");
  return true;
}

std::string SetRequestId(const std::string& payload) {
  Reader reader(payload);
  if (!reader.Take('{') || reader.Peek('}')) return "";
  do {
    std::string key, id;
    if (!reader.String(&key) || !reader.Take(':')) return "";
    if (key == "id") return reader.Id(&id) ? id : "";
    if (!reader.Skip()) return "";
  } while (reader.Take(','));
  return "";
}

SetAge AgeOfSet(std::optional<uint32_t> expiry_s, std::optional<std::chrono::milliseconds> waited,
                std::chrono::milliseconds max_age) {
  using std::chrono::milliseconds;
  if (expiry_s) {
    // The broker drops a message whose expiry ran out, and forwards the rest
    // with what is left: that is the set's own measure, whatever it waited.
    if (*expiry_s == 0) return {true, milliseconds(0), "its message expiry ran out"};
    return {false, milliseconds(int64_t(*expiry_s) * 1000), ""};
  }
  if (!waited)
    return {true, milliseconds(0),
            "held by the broker from before the gateway started, without a message expiry: its age is unknown"};
  if (*waited >= max_age)
    return {true, milliseconds(0),
            "held by the broker while the gateway was away (" + std::to_string(waited->count() / 1000) +
                " s), without a message expiry: it may be older than " + std::to_string(max_age.count()) + " ms"};
  return {false, max_age - *waited, ""};
}

bool RefusalLog::Take(std::chrono::steady_clock::time_point now) {
  if (now - start_ >= period_ && unlogged_ == 0) {
    start_ = now;
    logged_ = 0;
  }
  if (logged_ < per_period_) {
    ++logged_;
    return true;
  }
  ++unlogged_;
  return false;
}

int RefusalLog::Summary(std::chrono::steady_clock::time_point now) {
  if (unlogged_ == 0 || now - start_ < period_) return 0;
  const int count = unlogged_;
  unlogged_ = logged_ = 0;
  start_ = now;
  return count;
}

std::string ResultPayload(bool ok, const std::string& status, const std::string& message, const std::string& id_json,
                          std::chrono::system_clock::time_point time) {
  std::string out = std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"status\":" + JsonString(status);
  if (!message.empty()) out += ",\"message\":" + JsonString(message);
  if (!id_json.empty()) out += ",\"id\":" + id_json;
  return out + ",\"time\":" + TimeJson(time) + "}";
}

}  // namespace gw
