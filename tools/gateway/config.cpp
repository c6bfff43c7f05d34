// The configuration loader: toml++ for the syntax, and every rule of the
// gateway's own checked here, each error with its line and column.
#include "config.h"

#include <unistd.h>

#include <toml++/toml.h>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "address/address.h"
#include "gate_value.h"
#include "learn.h"
#include "modbus_map.h"
#include "network.h"
#include "plan.h"
#include "printable.h"
#include "toml_text.h"

namespace gw {

// Gives each Modbus table the same word that ParseTable accepts, so error messages spell a table
// the way the configuration file does. The "?" is returned only for a value outside the four
// enumerators.
const char* TableName(ModbusTable table) {
  switch (table) {
    case ModbusTable::Coils: return "coils";
    case ModbusTable::DiscreteInputs: return "discrete_inputs";
    case ModbusTable::HoldingRegisters: return "holding_registers";
    case ModbusTable::InputRegisters: return "input_registers";
  }
  return "?";
}

namespace {

// Every error is one line, FILE:LINE:COLUMN: text. Values quoted in the
// text may hold any character a TOML escape can make, so the whole text is
// made printable here rather than at each place that quotes one.
class Errors {
 public:
  // The path is made printable once, here, instead of on every message. The vector belongs to the
  // caller and is only appended to. any() tests whether that vector is empty, so a caller who
  // passes one that already holds entries sees ParseConfig fail even for a clean file.
  Errors(const std::string& path, std::vector<std::string>* out) : path_(hltools::PrintableText(path)), out_(out) {}
  // The message is placed at the first character of the region, which for a key or a value is
  // where it starts in the text.
  void Add(const toml::source_region& where, const std::string& message) {
    Add(int(where.begin.line), int(where.begin.column), message);
  }
  // This form serves checks that span several tables, and positions kept in SourcePosition after
  // the toml nodes are no longer at hand.
  void Add(int line, int column, const std::string& message) {
    out_->push_back(path_ + ":" + std::to_string(line) + ":" + std::to_string(column) + ": " +
                    hltools::PrintableText(message));
  }
  bool any() const { return !out_->empty(); }

 private:
  std::string path_;
  std::vector<std::string>* out_;
};

// Records where a table starts, so later cross-checks can still point at it: duplicate line or
// unit names, Modbus unit ids, Sparkplug devices.
SourcePosition PositionOf(const toml::node& node) {
  return {int(node.source().begin.line), int(node.source().begin.column)};
}

// Reads the keys of one table, remembering which were known, so that a
// misspelt key is an error rather than a silently ignored setting.
class Section {
 public:
  // Keeps references to the table and to the error sink, so a Section must not outlive either of
  // them. Each reader makes one Section on its stack, and it lives until that reader returns.
  Section(const toml::table& table, std::string what, Errors& errors)
      : table_(table), what_(std::move(what)), errors_(errors) {}
  // Unknown keys are reported only when the Section is destroyed. Every Get for that table must
  // therefore happen within the Section's lifetime. Keys that were asked for but held a bad value
  // are still known, so they get one error, not two.
  ~Section() {
    for (auto&& [key, node] : table_)
      if (!known_.count(std::string(key.str())))
        errors_.Add(key.source(), "unknown key '" + std::string(key.str()) + "' in " + what_);
  }
  // The key is marked known before the lookup. Asking for an absent key is harmless, and asking
  // twice is harmless too, because known_ is a set. Checks that call Get again only to find a
  // position add no new keys.
  const toml::node* Get(const char* key) {
    known_.insert(key);
    return table_.get(key);
  }
  // value_exact<int64_t> refuses floats such as 3.0 and refuses strings. On absence or any error,
  // *out is left as it was, so a caller's default or its -1 sentinel survives. Example: port =
  // 70000 against 0..65535 gives "port must be from 0 to 65535, not 70000". Every call here passes
  // bounds within int's range, so the cast keeps the value.
  void Int(const char* key, int* out, long long min, long long max) {
    const toml::node* node = Get(key);
    if (!node) return;
    const auto value = node->value_exact<int64_t>();
    if (!value) return errors_.Add(node->source(), std::string(key) + " must be an integer");
    if (*value < min || *value > max)
      return errors_.Add(node->source(), std::string(key) + " must be from " + std::to_string(min) + " to " +
                                             std::to_string(max) + ", not " + std::to_string(*value));
    *out = int(*value);
  }
  // Only a TOML boolean is accepted. Strings such as "true" and the numbers 0 and 1 are refused,
  // and *out keeps its value.
  void Bool(const char* key, bool* out) {
    const toml::node* node = Get(key);
    if (!node) return;
    const auto value = node->value_exact<bool>();
    if (!value) return errors_.Add(node->source(), std::string(key) + " must be true or false");
    *out = *value;
  }
  // Returns true only when the key is present and holds a string. The empty string is accepted
  // here, so callers that forbid it test the result. Because a wrong type also returns false, a
  // caller's "String(...) && check" never runs its check on a value that was not read.
  bool String(const char* key, std::string* out) {
    const toml::node* node = Get(key);
    if (!node) return false;
    const auto value = node->value_exact<std::string>();
    if (!value) {
      errors_.Add(node->source(), std::string(key) + " must be a string");
      return false;
    }
    *out = *value;
    return true;
  }
  // An array of tables (also accepts a single table).
  std::vector<const toml::table*> Tables(const char* key) {
    // Returns each table in the order it appears. A single [x] gives one element, and [[x]] gives
    // one per header. Elements that are not tables are reported and skipped, so the rest are still
    // read. The pointers point into the parsed document and stay valid only while that document
    // lives.
    std::vector<const toml::table*> tables;
    const toml::node* node = Get(key);
    if (!node) return tables;
    if (const auto* table = node->as_table()) {
      tables.push_back(table);
    } else if (const auto* array = node->as_array()) {
      for (const toml::node& element : *array) {
        if (const auto* table = element.as_table()) tables.push_back(table);
        else errors_.Add(element.source(), std::string(key) + " must hold tables ([[" + key + "]])");
      }
    } else {
      errors_.Add(node->source(), std::string(key) + " must be a table or an array of tables");
    }
    return tables;
  }
  // Used for errors that belong to the whole table rather than to one key, such as a required key
  // that is missing or two keys that must agree.
  const toml::source_region& source() const { return table_.source(); }

 private:
  const toml::table& table_;
  std::string what_;
  Errors& errors_;
  // Every key asked for through Get, whether or not the table holds it. The destructor compares
  // the table's keys against this set.
  std::set<std::string> known_;
};

// The address a server listens on.
void ReadListen(Section& s, std::string* listen, Errors& errors) {
  // Takes the node directly instead of calling String, so that a wrong type and a bad address
  // produce the same single message. On error, *listen keeps its previous value.
  const toml::node* node = s.Get("listen");
  if (!node) return;
  const auto value = node->value_exact<std::string>();
  if (!value || !IsIpAddress(*value))
    errors.Add(node->source(), "listen must be an IPv4 or IPv6 address, such as \"127.0.0.1\"");
  else *listen = *value;
}

// The client networks a server answers ([modbus] and [http] alike).
void ReadAllow(Section& s, std::vector<std::string>* allow, Errors& errors) {
  // A non-array is refused without touching the list. An array replaces the list entirely: it is
  // cleared first, so defaults are never extended. Invalid elements are reported and dropped, and
  // valid ones are kept. An empty array leaves the list empty.
  const toml::node* node = s.Get("allow");
  if (!node) return;
  const auto* array = node->as_array();
  if (!array) {
    errors.Add(node->source(), "allow must be an array of networks, such as [\"127.0.0.0/8\"]");
    return;
  }
  allow->clear();
  for (const toml::node& element : *array) {
    const auto value = element.value_exact<std::string>();
    if (!value || !ParseNetwork(*value))
      errors.Add(element.source(), "not a network (address/prefix): " + (value ? *value : std::string("?")));
    else allow->push_back(*value);
  }
}

// Unlike [mqtt] and [http], the presence of the section does not set enabled, so ServerConfig's
// own default stays unless the file sets it.
void ReadServer(const toml::table& table, ServerConfig* server, Errors& errors) {
  Section s(table, "[modbus]", errors);
  s.Bool("enabled", &server->enabled);
  ReadListen(s, &server->listen, errors);
  s.Int("port", &server->port, 0, 65535);
  s.Int("max_connections", &server->max_connections, 1, 1024);
  s.Int("cache_age_ms", &server->cache_age_ms, 0, 3600000);
  s.Int("request_timeout_ms", &server->request_timeout_ms, 100, 600000);
  s.Int("idle_timeout_s", &server->idle_timeout_s, 0, 86400);
  ReadAllow(s, &server->allow, errors);
}

// --- [mqtt] (the publisher's section; see mqtt_config.h).

// A topic level of ours must not hold MQTT's separator or wildcards.
bool TopicSafe(const std::string& text) {
  // Example: "plant-1" passes, while "a/b", "x#", "" and "$SYS" are all refused.
  return !text.empty() && text.find_first_of("/#+") == std::string::npos && text.front() != '$';
}

void ReadMqtt(const toml::table& table, MqttConfig* mqtt, Errors& errors) {
  Section s(table, "[mqtt]", errors);
  // Writing a [mqtt] section turns the publisher on unless the section says enabled = false.
  mqtt->enabled = true;
  s.Bool("enabled", &mqtt->enabled);
  // s.Get("host") cannot be null here: String returned true, so the key exists. The same holds for
  // every s.Get(key)->source() that follows a successful String.
  if (s.String("host", &mqtt->host) && mqtt->host.empty())
    errors.Add(s.Get("host")->source(), "host must not be empty");
  s.Int("port", &mqtt->port, 1, 65535);
  if (s.String("prefix", &mqtt->prefix)) {
    // Levels separated by '/', none empty, no wildcards: a prefix that
    // subscribers can spell and that no other gateway's topic can mimic.
    bool ok = !mqtt->prefix.empty();
    // from runs up to and including size(), so a trailing '/' produces a final empty level that is
    // refused. Trace for "plant/gw": from 0, the slash is at 5, giving "plant"; from 6, find
    // returns npos, clamped to 8, giving "gw"; from 9 the loop ends. For "plant/", from 6 gives
    // substr(6, 0), which is empty, so ok becomes false. A leading '/' is refused the same way.
    for (size_t from = 0; ok && from <= mqtt->prefix.size();) {
      const size_t slash = std::min(mqtt->prefix.find('/', from), mqtt->prefix.size());
      ok = TopicSafe(mqtt->prefix.substr(from, slash - from));
      from = slash + 1;
    }
    if (!ok)
      errors.Add(s.Get("prefix")->source(),
                 "prefix must be topic levels separated by '/', none empty, without '#', '+' or a leading '$'");
  }
  // The length is counted in bytes of the string, not in characters.
  if (s.String("client_id", &mqtt->client_id) && (mqtt->client_id.empty() || mqtt->client_id.size() > 256))
    errors.Add(s.Get("client_id")->source(), "client_id must be 1 to 256 characters");
  s.String("username", &mqtt->username);
  // username is read on the line before, so the check sees the file's username. With no username
  // key, it sees the default.
  if (s.String("password", &mqtt->password) && mqtt->username.empty())
    errors.Add(s.Get("password")->source(), "a password needs a username");
  s.String("tls_ca_file", &mqtt->tls_ca_file);
  s.String("tls_cert_file", &mqtt->tls_cert_file);
  s.String("tls_key_file", &mqtt->tls_key_file);
  // Compares emptiness only: both empty or both set passes, and exactly one set fails.
  if (mqtt->tls_cert_file.empty() != mqtt->tls_key_file.empty())
    errors.Add(table.source(), "tls_cert_file and tls_key_file go together");
  if (!mqtt->tls_cert_file.empty() && mqtt->tls_ca_file.empty())
    errors.Add(table.source(), "a client certificate needs tls_ca_file (TLS)");
  // Checks readability with access() for the running process at load time. Here each non-empty
  // path can only have come from this section's own key, so s.Get(key) always finds a node to
  // point at.
  for (const auto& [key, path] :
       {std::pair{"tls_ca_file", &mqtt->tls_ca_file}, std::pair{"tls_cert_file", &mqtt->tls_cert_file},
        std::pair{"tls_key_file", &mqtt->tls_key_file}})
    if (!path->empty() && access(path->c_str(), R_OK) != 0)
      errors.Add(s.Get(key)->source(), std::string(key) + ": cannot read " + *path);
  s.Int("keepalive_s", &mqtt->keepalive_s, 5, 65535);
  s.Int("qos", &mqtt->qos, 0, 2);
  s.Int("publish_interval_ms", &mqtt->publish_interval_ms, 0, 86400000);
  if (const toml::node* node = s.Get("deadband")) {
    // value<double> converts an integer such as 2 to 2.0. The negated comparison also refuses NaN,
    // which fails every comparison.
    const auto value = node->value<double>();  // an integer is a number too
    if (!value || !(*value >= 0)) errors.Add(node->source(), "deadband must be a number of 0 or more");
    else mqtt->deadband = *value;
  }
  s.Int("reconnect_min_ms", &mqtt->reconnect_min_ms, 10, 3600000);
  s.Int("reconnect_max_ms", &mqtt->reconnect_max_ms, 10, 3600000);
  // Compared after both reads. A refused value keeps its previous one, so the check then uses that
  // value.
  if (mqtt->reconnect_max_ms < mqtt->reconnect_min_ms)
    errors.Add(table.source(), "reconnect_max_ms must not be below reconnect_min_ms");
  s.Int("max_pending_writes", &mqtt->max_pending_writes, 1, 100000);
  s.Int("session_expiry_s", &mqtt->session_expiry_s, 0, 2147483647);
  s.Int("set_max_age_ms", &mqtt->set_max_age_ms, 100, 3600000);
  s.Int("republish_ms", &mqtt->republish_ms, 0, 86400000);
  // Leaves 0 and 100 to 86400000 allowed. Example: republish_ms = 50 passes the range read but is
  // refused here.
  if (mqtt->republish_ms > 0 && mqtt->republish_ms < 100)
    errors.Add(table.source(), "republish_ms must be 0 (off) or at least 100");
}

// --- [sparkplug] (the edge node's section; see sparkplug_config.h).

void ReadSparkplug(const toml::table& table, const MqttConfig& mqtt, SparkplugConfig* spb, Errors& errors) {
  Section s(table, "[sparkplug]", errors);
  spb->enabled = true;
  // The copy happens before any [sparkplug] key is read, so the section's own keys override what
  // it inherits. It depends on [mqtt] having been read already, which ParseConfig's order of
  // sections provides.
  if (mqtt.enabled) {
    // One broker for both unless told otherwise.
    spb->host = mqtt.host;
    spb->port = mqtt.port;
    spb->username = mqtt.username;
    spb->password = mqtt.password;
    spb->tls_ca_file = mqtt.tls_ca_file;
    spb->tls_cert_file = mqtt.tls_cert_file;
    spb->tls_key_file = mqtt.tls_key_file;
    spb->keepalive_s = mqtt.keepalive_s;
  }
  s.Bool("enabled", &spb->enabled);
  // Sparkplug ids are topic levels: no separator, no wildcards.
  auto id = [&](const char* key, std::string* out, bool required) {
    if (s.String(key, out)) {
      if (!TopicSafe(*out))
        errors.Add(s.Get(key)->source(),
                   std::string(key) + " must be a non-empty topic level, without '/', '#', '+' or a leading '$'");
    } else if (required) {
      // Reported at the [sparkplug] table itself, since there is no key to point at.
      errors.Add(table.source(), std::string("[sparkplug] needs ") + key);
    }
  };
  id("group_id", &spb->group_id, true);
  id("edge_node_id", &spb->edge_node_id, false);
  id("primary_host_id", &spb->primary_host_id, false);
  if (s.String("host", &spb->host) && spb->host.empty()) errors.Add(s.Get("host")->source(), "host must not be empty");
  s.Int("port", &spb->port, 1, 65535);
  if (s.String("client_id", &spb->client_id) && (spb->client_id.empty() || spb->client_id.size() > 256))
    errors.Add(s.Get("client_id")->source(), "client_id must be 1 to 256 characters");
  s.String("username", &spb->username);
  if (s.String("password", &spb->password) && spb->username.empty())
    errors.Add(s.Get("password")->source(), "a password needs a username");
  s.String("tls_ca_file", &spb->tls_ca_file);
  s.String("tls_cert_file", &spb->tls_cert_file);
  s.String("tls_key_file", &spb->tls_key_file);
  if (spb->tls_cert_file.empty() != spb->tls_key_file.empty())
    errors.Add(table.source(), "tls_cert_file and tls_key_file go together");
  if (!spb->tls_cert_file.empty() && spb->tls_ca_file.empty())
    errors.Add(table.source(), "a client certificate needs tls_ca_file (TLS)");
  for (const auto& [key, path] :
       {std::pair{"tls_ca_file", &spb->tls_ca_file}, std::pair{"tls_cert_file", &spb->tls_cert_file},
        std::pair{"tls_key_file", &spb->tls_key_file}})
    if (!path->empty() && s.Get(key) && access(path->c_str(), R_OK) != 0)
      errors.Add(s.Get(key)->source(), std::string(key) + ": cannot read " + *path);
  s.Int("keepalive_s", &spb->keepalive_s, 5, 65535);
  s.Int("reconnect_min_ms", &spb->reconnect_min_ms, 10, 3600000);
  s.Int("reconnect_max_ms", &spb->reconnect_max_ms, 10, 3600000);
  if (spb->reconnect_max_ms < spb->reconnect_min_ms)
    errors.Add(table.source(), "reconnect_max_ms must not be below reconnect_min_ms");
  s.Int("command_max_age_ms", &spb->command_max_age_ms, 100, 3600000);
  s.Int("max_pending_writes", &spb->max_pending_writes, 1, 100000);
}

// Names become topic levels when MQTT is on.
void CheckTopicNames(const GatewayConfig& config, const toml::node* name_node, Errors& errors) {
  // An absent name key leaves the name as it was; if that is empty, TopicSafe refuses it. The
  // error is then placed at 1:1.
  if (!TopicSafe(config.name))
    errors.Add(name_node ? int(name_node->source().begin.line) : 1,
               name_node ? int(name_node->source().begin.column) : 1,
               "name '" + config.name + "' is an MQTT topic level: non-empty, without '/', '#', '+' or a leading '$'");
  // Each line and unit name is reported at the position recorded when it was read, because the
  // toml nodes are not passed in.
  for (const LineConfig& line : config.lines) {
    if (!TopicSafe(line.name))
      errors.Add(line.where.line, line.where.column,
                 "line name '" + line.name + "' is an MQTT topic level: without '/', '#', '+' or a leading '$'");
    for (const UnitConfig& unit : line.units)
      if (!TopicSafe(unit.name))
        errors.Add(unit.where.line, unit.where.column,
                   "unit name '" + unit.name + "' is an MQTT topic level: without '/', '#', '+' or a leading '$'");
  }
}

void ReadHttp(const toml::table& table, HttpConfig* http, Errors& errors) {
  Section s(table, "[http]", errors);
  // As with [mqtt], writing the section turns the HTTP server on unless enabled = false.
  http->enabled = true;
  s.Bool("enabled", &http->enabled);
  ReadListen(s, &http->listen, errors);
  s.Int("port", &http->port, 0, 65535);
  ReadAllow(s, &http->allow, errors);
  s.Bool("writes", &http->writes);
}

// The match is exact and case-sensitive: "Coils" is refused. On no match, *table is left
// untouched, so the caller's default stays.
bool ParseTable(const std::string& text, ModbusTable* table) {
  // This local struct hides gw::TableName, the function, inside ParseTable only.
  struct TableName {
    const char* name;
    ModbusTable table;
  };
  static const TableName kNames[] = {{"coils", ModbusTable::Coils},
                                     {"discrete_inputs", ModbusTable::DiscreteInputs},
                                     {"holding_registers", ModbusTable::HoldingRegisters},
                                     {"input_registers", ModbusTable::InputRegisters}};
  const TableName* n = std::ranges::find_if(kNames, [&](const TableName& entry) { return text == entry.name; });
  if (n == std::end(kNames)) return false;
  *table = n->table;
  return true;
}

// Each entry keeps its position, so a later overlap message can cite the line of the earlier
// entry.
void ReadMap(const toml::table& table, MapEntry* entry, Errors& errors) {
  Section s(table, "[[line.unit.modbus]]", errors);
  entry->where = PositionOf(table);
  std::string text;
  // Only one message results for a bad table key. A string that is not a table name is reported
  // here. A non-string is reported by String, and the key then exists, so the "needs a table"
  // check below stays silent.
  if (s.String("table", &text) && !ParseTable(text, &entry->table))
    errors.Add(s.Get("table")->source(),
               "table must be coils, discrete_inputs, holding_registers or input_registers, not '" + text + "'");
  if (!s.Get("table")) errors.Add(table.source(), "a Modbus map entry needs a table");
  s.Int("start", &entry->start, 0, 65535);
  // -1 marks "no count read". A count that is absent or refused both leave it negative, so count =
  // 0 yields the range error and also "needs a count".
  entry->count = -1;
  s.Int("count", &entry->count, 1, 65536);
  if (entry->count < 0) errors.Add(table.source(), "a Modbus map entry needs a count");
  if (s.String("area", &text)) {
    if (const auto area = ParseArea(text)) entry->area = *area;
    else errors.Add(s.Get("area")->source(), "area must be DM, IR, HR, LR, AR or TC, not '" + text + "'");
  }
  s.Int("word", &entry->word, 0, 9999);
  s.Bool("read_only", &entry->read_only);
  // These two tables are read-only whatever read_only says.
  if (entry->table == ModbusTable::InputRegisters || entry->table == ModbusTable::DiscreteInputs)
    entry->read_only = true;
  // Addresses are 0..65535, so start + count may reach 65536 but not exceed it. Example: start
  // 65000 with count 1000 reaches 66000 and is refused, while start 65535 with count 1 passes.
  if (entry->count > 0 && entry->start + entry->count > 65536)
    errors.Add(table.source(), "start + count goes past Modbus address 65535");
  const bool bits = entry->table == ModbusTable::Coils || entry->table == ModbusTable::DiscreteInputs;
  if (bits && entry->area == Area::TC)
    errors.Add(table.source(), "timer/counter present values have no bits for coils or discrete inputs");
  // Bits are counted in 16-bit words, rounding up. Example: 20 coils take (20 + 15) / 16 = 2
  // words, and 16 coils take exactly 1.
  const int words = bits ? (entry->count + 15) / 16 : entry->count;
  if (entry->count > 0 && entry->word + words > AreaWords(entry->area))
    errors.Add(table.source(), std::string("the mapped words go past the end of ") + AreaName(entry->area) + " (" +
                                   std::to_string(AreaWords(entry->area)) + " words)");
}

// A number (an integer is a number too), or nothing when the key is absent
// or not a number (then an error).
std::optional<double> ReadNumber(Section& s, const char* key, Errors& errors) {
  // Like Int, but it accepts floats and integers, and returns rather than stores, so callers can
  // apply their own checks before assigning.
  const toml::node* node = s.Get(key);
  if (!node) return std::nullopt;
  const auto value = node->value<double>();
  // Also refuses nan and inf, which TOML can spell and value<double> would return.
  if (!value || !std::isfinite(*value)) {
    errors.Add(node->source(), std::string(key) + " must be a number");
    return std::nullopt;
  }
  return *value;
}

// type, scale, offset, unit, min, max: what the tag's value is.
void ReadTagValue(Section& s, const toml::table& table, TagConfig* tag, Errors& errors) {
  std::string text;
  if (s.String("type", &text)) {
    // stated takes whatever ParseValueType returned, including Double. The error below refuses
    // Double, and CheckTagValue ignores it.
    tag->stated = ParseValueType(text);
    if (!tag->stated || *tag->stated == ValueType::Double)
      errors.Add(s.Get("type")->source(),
                 "type must be bool, int16, uint16, int32, uint32, float32 or string, not '" + text + "'");
  }
  if (const auto scale = ReadNumber(s, "scale", errors)) {
    // A zero scale is reported, and eng.scale keeps its previous value.
    if (*scale == 0) errors.Add(s.Get("scale")->source(), "scale must not be 0");
    else tag->eng.scale = *scale;
  }
  if (const auto offset = ReadNumber(s, "offset", errors)) tag->eng.offset = *offset;
  s.String("unit", &tag->eng.unit);
  tag->eng.min = ReadNumber(s, "min", errors);
  tag->eng.max = ReadNumber(s, "max", errors);
  // Compared only when both keys were read successfully. An absent bound leaves the other one
  // unchecked.
  if (tag->eng.min && tag->eng.max && *tag->eng.min > *tag->eng.max)
    errors.Add(table.source(), "min must not be above max");
}

// Whether the value keys fit the type the address gives.
void CheckTagValue(Section& s, const toml::table& table, ValueType natural, TagConfig* tag, Errors& errors) {
  // The address's own type is the default, and a stated type replaces it only when CanState allows
  // that pairing. A refused type is reported at the type key.
  tag->raw_type = natural;
  if (tag->stated && *tag->stated != ValueType::Double) {
    if (CanState(natural, *tag->stated)) tag->raw_type = *tag->stated;
    else
      errors.Add(s.Get("type")->source(), std::string("type ") + ValueTypeName(*tag->stated) +
                                              " does not fit address '" + tag->address + "', which gives " +
                                              StatableNames(natural));
  }
  // Bool and string tags carry no numeric engineering values. Any scale, offset, min or max on
  // them is refused at the tag's table.
  const bool plain = natural == ValueType::Bool || natural == ValueType::String;
  if (plain && (tag->eng.scaled() || tag->eng.min || tag->eng.max))
    errors.Add(table.source(), std::string("a ") + ValueTypeName(natural) +
                                   " tag takes no scale, offset, min or max (address '" + tag->address + "')");
}

// modbus_table, modbus_address, modbus_type, word_order: the tag's own
// registers. Read after the address, whose type they must fit.
void ReadTagModbus(Section& s, TagConfig* tag, Errors& errors) {
  // All four nodes are fetched up front, so the keys are known and their positions are at hand for
  // the messages below.
  TagPlacement place;
  place.tag = tag->name;
  const toml::node* address = s.Get("modbus_address");
  const toml::node* table_key = s.Get("modbus_table");
  const toml::node* type_key = s.Get("modbus_type");
  const toml::node* order_key = s.Get("word_order");
  // Without modbus_address, each of the other three keys that is present gets the same error, and
  // the tag has no placement.
  if (!address) {
    for (const toml::node* node : {table_key, type_key, order_key})
      if (node) errors.Add(node->source(), "a tag on Modbus needs a modbus_address");
    return;
  }
  // -1 detects an address that was refused; in that case the tag is left off Modbus without
  // further checks.
  place.address = -1;
  s.Int("modbus_address", &place.address, 0, 65535);
  if (place.address < 0) return;
  std::string text;
  const ValueType type = tag->type();
  // The register type defaults from the tag's value type. It is decided before the table, because
  // the table's default follows the register type: Bool goes to coils, anything else to holding
  // registers.
  place.type = DefaultRegisterType(type);
  if (s.String("modbus_type", &text)) {
    if (const auto parsed = ParseRegisterType(text)) place.type = *parsed;
    else
      errors.Add(type_key->source(),
                 "modbus_type must be bool, int16, uint16, int32, uint32, float32 or string, not '" + text + "'");
  }
  place.table = place.type == RegisterType::Bool ? ModbusTable::Coils : ModbusTable::HoldingRegisters;
  if (s.String("modbus_table", &text) && !ParseTable(text, &place.table))
    errors.Add(table_key->source(),
               "modbus_table must be coils, discrete_inputs, holding_registers or "
               "input_registers, not '" +
                   text + "'");
  // A valid order on a one-register type is still refused by the second check. An invalid order on
  // such a type gets both messages.
  if (s.String("word_order", &text)) {
    if (const auto order = ParseWordOrder(text)) place.order = *order;
    else errors.Add(order_key->source(), "word_order must be ABCD, CDAB, BADC or DCBA, not '" + text + "'");
    if (RegistersPer(place.type) != 2)
      errors.Add(order_key->source(), "word_order applies to float32, int32 and uint32 registers only");
  }
  // The checks run in order, and each returns at the first refusal, so a tag gets one placement
  // error and no placement.
  const bool bits = place.table == ModbusTable::Coils || place.table == ModbusTable::DiscreteInputs;
  const auto refuse = [&](const std::string& why) { errors.Add(address->source(), why); };
  if (bits != (place.type == RegisterType::Bool))
    return refuse(std::string("a bool goes on coils or discrete inputs, registers on holding or input registers (") +
                  RegisterTypeName(place.type) + " on " + TableName(place.table) + ")");
  if (place.type == RegisterType::Bool && type != ValueType::Bool)
    return refuse("coils and discrete inputs carry bit tags; this tag is " + std::string(ValueTypeName(type)));
  if ((place.type == RegisterType::String) != (type == ValueType::String))
    return refuse(std::string("a string tag goes on string registers, and string registers carry a string tag (") +
                  ValueTypeName(type) + " as " + RegisterTypeName(place.type) + ")");
  // A string takes the registers needed for its text capacity, never fewer than one. Other types
  // take count × registers per value. Example: count 4 float32 takes 4 × 2 = 8 registers, and at
  // address 65530 it reaches 65538 and is refused.
  if (type == ValueType::String) {
    if (tag->count != 1) return refuse("a block of strings cannot go on Modbus");
    place.registers =
        std::max(1, StringRegisters(int(hltools::TextCapacity({tag->parsed, tag->gate_type, tag->count}))));
  } else {
    place.registers = tag->count * RegistersPer(place.type);
  }
  if (place.address + place.registers > 65536)
    return refuse("the tag's " + std::to_string(place.registers) + " registers go past Modbus address 65535");
  // Writable only on the two tables Modbus clients can write, and only when the tag itself is
  // writable.
  place.writable = tag->writable && (place.table == ModbusTable::Coils || place.table == ModbusTable::HoldingRegisters);
  tag->modbus = place;
}

// The order is needed: count before the address, because the parser takes it; value keys before
// CheckTagValue; and Modbus keys last, because they need the tag's type.
void ReadTag(const toml::table& table, int unit, const AddressParser& parser, TagConfig* tag, Errors& errors) {
  Section s(table, "[[line.unit.tag]]", errors);
  tag->where = PositionOf(table);
  s.Int("count", &tag->count, 1, 9999);
  s.Int("period_ms", &tag->period_ms, 10, 86400000);
  s.Bool("writable", &tag->writable);
  ReadTagValue(s, table, tag, errors);
  // Known keys even when the address is not: no second error for them.
  for (const char* key : {"modbus_table", "modbus_address", "modbus_type", "word_order"}) s.Get(key);
  const bool has_name = s.String("name", &tag->name);
  // A present but non-string address was already reported by String, so only a missing key adds
  // "needs an address". The early return leaves the tag without a placement or a raw type from the
  // address.
  if (!s.String("address", &tag->address)) {
    if (!s.Get("address")) errors.Add(table.source(), "a tag needs an address (the driver's address text)");
    return;
  }
  // With no name key, the tag is named by its address text, which must then also pass the name
  // rules below.
  if (!has_name) tag->name = tag->address;
  const toml::node* node = s.Get("address");
  // Blanks are refused on top of the topic characters. A leading '$' is not refused here.
  if (tag->name.empty() || tag->name.find_first_of("/#+ ") != std::string::npos)
    errors.Add(table.source(), "tag name '" + tag->name + "' must be non-empty without '/', '#', '+' or blanks");
  if (parser) {
    std::string message;
    // On a parse failure, the remaining checks and the Modbus keys are skipped, since they all
    // depend on the parsed address.
    if (!parser(tag->address, tag->count, &tag->parsed, &tag->gate_type, &message)) {
      errors.Add(node->source(), "address '" + tag->address + "': " + message);
      return;
    }
    // The unit number inside the address must match the unit the tag is listed under. Example: an
    // address naming unit 3 inside [[line.unit]] id = 2 is refused.
    if (int(tag->parsed.plc_id) != unit)
      errors.Add(node->source(), "address '" + tag->address + "' names unit " + std::to_string(tag->parsed.plc_id) +
                                     ", but the tag is in unit " + std::to_string(unit));
    CheckTagValue(s, table, NaturalValueType({tag->parsed, tag->gate_type, tag->count}), tag, errors);
    // Refused rather than split: a value wider than one reply would be read
    // in pieces at different moments, and a client would see a torn value.
    ScanTag scan;
    scan.address = tag->parsed;
    scan.gate_type = tag->gate_type;
    scan.count = tag->count;
    // The message counts characters for timer or counter status areas and otherwise divides the
    // character count by four to give words. It compares against the matching limit.
    if (!FitsOneRead(scan)) {
      const bool flags = kiv::IsTimerStatus(scan.address.area);
      const std::string what = flags ? " flags" : " words";
      errors.Add(node->source(), "address '" + tag->address + "' with count " + std::to_string(tag->count) + ": " +
                                     std::to_string(flags ? TagReadChars(scan) : TagReadChars(scan) / 4) + what +
                                     " do not fit one read (at most " +
                                     std::to_string(flags ? kMaxReadChars : kMaxReadWords) + what +
                                     "); make it two tags");
    }
  } else if (tag->stated) {
    tag->raw_type = *tag->stated;  // unchecked without the driver's parser
  }
  ReadTagModbus(s, tag, errors);
}

// Two ranges of one table share an address.
bool Overlap(ModbusTable a_table, int a_start, int a_count, ModbusTable b_table, int b_start, int b_count) {
  // Ranges are half-open, [start, start + count). Example: 10..13 (start 10, count 4) and start
  // 14, count 2: 10 < 16 holds but 14 < 14 does not, so adjacent ranges do not overlap.
  return a_table == b_table && a_start < b_start + b_count && b_start < a_start + a_count;
}

// The tags' registers collide neither with each other nor with the raw
// map of their unit (the default map when it has no entries).
void CheckTagPlacements(const UnitConfig& unit, const std::vector<const toml::table*>& tag_tables, Errors& errors) {
  // Tags and tables are paired by index: ReadUnit pushes one tag per table, so tags[i] came from
  // tag_tables[i].
  const std::vector<MapEntry> map = unit.map.empty() ? ModbusMap::DefaultMap() : unit.map;
  for (size_t i = 0; i < unit.tags.size() && i < tag_tables.size(); ++i) {
    if (!unit.tags[i].modbus) continue;
    const TagPlacement& p = *unit.tags[i].modbus;
    // Only earlier tags are compared, so each colliding pair is reported once, at the later tag.
    for (size_t j = 0; j < i; ++j)
      if (const auto& q = unit.tags[j].modbus;
          q && Overlap(p.table, p.address, p.registers, q->table, q->address, q->registers))
        errors.Add(tag_tables[i]->source(), "the tag's " + std::string(TableName(p.table)) + " overlap those of tag '" +
                                                unit.tags[j].name + "'");
    for (const MapEntry& entry : map)
      if (Overlap(p.table, p.address, p.registers, entry.table, entry.start, entry.count))
        errors.Add(tag_tables[i]->source(),
                   "the tag's " + std::string(TableName(p.table)) + " overlap the unit's Modbus map " +
                       (unit.map.empty() ? std::string("(without [[line.unit.modbus]] entries: holding registers "
                                                       "0..9999 are DM 0..9999)")
                                         : "entry at line " + std::to_string(entry.where.line)));
  }
}

void ReadUnit(const toml::table& table, const AddressParser& parser, UnitConfig* unit, Errors& errors) {
  Section s(table, "[[line.unit]]", errors);
  unit->where = PositionOf(table);
  // -1 detects an id that is absent or refused. Either way the id becomes 0, so the default name
  // and Modbus unit below still get a value. Only the absent case adds "needs an id".
  unit->id = -1;
  s.Int("id", &unit->id, 0, 99);
  if (unit->id < 0) {
    if (!s.Get("id")) errors.Add(table.source(), "a unit needs an id (its Host Link unit number, 0 to 99)");
    unit->id = 0;
  }
  // The default name follows the id, and a name key then replaces it.
  unit->name = "unit" + std::to_string(unit->id);
  s.String("name", &unit->name);
  s.Int("modbus_unit", &unit->modbus_unit, 1, 247);
  // A still-negative modbus_unit becomes id + 1. Example: unit 5 answers as Modbus unit 6. A value
  // that was read is never negative, since its range starts at 1.
  if (unit->modbus_unit < 0) unit->modbus_unit = unit->id + 1;
  std::string text;
  if (s.String("float", &text)) {
    if (text == "bcd") unit->float_format = KIV_FLOAT_BCD;
    else if (text == "ieee") unit->float_format = KIV_FLOAT_IEEE;
    else errors.Add(s.Get("float")->source(), "float must be \"bcd\" or \"ieee\", not '" + text + "'");
  }
  s.Bool("read_only", &unit->read_only);
  s.Bool("allow_mode_writes", &unit->allow_mode_writes);
  // Valid areas are appended, not replacing the list. A bad element is reported and skipped, and
  // the rest are still added.
  if (const toml::node* node = s.Get("read_only_areas")) {
    const auto* array = node->as_array();
    if (!array) errors.Add(node->source(), "read_only_areas must be an array, such as [\"IR\", \"AR\"]");
    else
      for (const toml::node& element : *array) {
        const auto value = element.value_exact<std::string>();
        const auto area = value ? ParseArea(*value) : std::nullopt;
        if (!area) errors.Add(element.source(), "not an area (DM, IR, HR, LR, AR, TC)");
        else unit->read_only_areas.push_back(*area);
      }
  }
  std::set<std::string> names;
  // The tags are read before the map entries. The placement check at the end needs both, together
  // with the unit's final map.
  const std::vector<const toml::table*> tag_tables = s.Tables("tag");
  for (const toml::table* tag_table : tag_tables) {
    TagConfig tag;
    ReadTag(*tag_table, unit->id, parser, &tag, errors);
    // Tags with an empty name were already refused in ReadTag, so they are not also counted as
    // duplicates.
    if (!tag.name.empty() && !names.insert(tag.name).second)
      errors.Add(tag_table->source(), "a second tag named '" + tag.name + "' in unit " + unit->name);
    unit->tags.push_back(std::move(tag));
  }
  for (const toml::table* map_table : s.Tables("modbus")) {
    MapEntry entry;
    ReadMap(*map_table, &entry, errors);
    // Each entry is compared with the earlier ones, using the same half-open test as Overlap. An
    // overlapping entry is still kept, so later entries are checked against it too.
    for (const MapEntry& other : unit->map)
      if (other.table == entry.table && entry.start < other.start + other.count &&
          other.start < entry.start + entry.count)
        errors.Add(map_table->source(), std::string("overlaps the ") + TableName(other.table) + " entry at line " +
                                            std::to_string(other.where.line));
    unit->map.push_back(entry);
  }
  CheckTagPlacements(*unit, tag_tables, errors);
}

void ReadLine(const toml::table& table, int index, const std::string& path, const AddressParser& parser,
              LineConfig* line, Errors& errors) {
  Section s(table, "[[line]]", errors);
  line->where = PositionOf(table);
  // The line's table is written back out as TOML text and kept with the line.
  std::ostringstream source;
  source << table;
  line->source = source.str();
  // The default name counts from 1, so the first line is "line1". The default channel below counts
  // from 0.
  line->name = "line" + std::to_string(index + 1);
  s.String("name", &line->name);
  // Long names (/dev/serial/by-id/...) are resolved to what the driver
  // takes when the line opens, and again when the device returns.
  s.String("port", &line->port);
  // The line settings in the tools' one vocabulary (serial_line.h), the
  // words and rates hostlink-poll takes.
  s.Int("baud", &line->line.baud, 50, 57600);
  // Whatever baud holds after the read, the file's value or the default, must appear in the
  // StandardBauds list. The range alone would let through rates such as 1234.
  const auto& bauds = hltools::StandardBauds();
  if (std::find(bauds.begin(), bauds.end(), line->line.baud) == bauds.end())
    errors.Add(s.Get("baud")->source(),
               "baud must be a standard rate up to 57600, not " + std::to_string(line->line.baud));
  s.Int("data_bits", &line->line.data_bits, 5, 8);
  s.Int("stop_bits", &line->line.stop_bits, 1, 2);
  std::string parity;
  if (s.String("parity", &parity) && !hltools::ParseParity(parity, &line->line.parity))
    errors.Add(s.Get("parity")->source(), "parity must be none, odd, even, mark or space (or N, O, E, M, S)");
  s.Int("reply_timeout_ms", &line->reply_timeout_ms, 10, 600000);
  s.Int("frame_gap_ms", &line->frame_gap_ms, 0, 10000);
  s.Int("turnaround_ms", &line->turnaround_ms, 0, 10000);
  s.Int("load_target_percent", &line->load_target_percent, 1, 100);
  s.Int("channel", &line->channel, 0, 99);
  // A still-negative channel takes the line's index, so the first line is channel 0.
  if (line->channel < 0) line->channel = index;
  s.Int("backoff_min_ms", &line->backoff_min_ms, 10, 3600000);
  s.Int("backoff_max_ms", &line->backoff_max_ms, 10, 3600000);
  // Compared after both reads, as with the MQTT reconnect limits.
  if (line->backoff_max_ms < line->backoff_min_ms)
    errors.Add(table.source(), "backoff_max_ms must not be below backoff_min_ms");
  s.Bool("sim_pace", &line->sim_pace);
  if (const auto share = ReadNumber(s, "learn_share", errors)) {
    if (*share < 0 || *share > kMaxLearnShare)
      errors.Add(s.Get("learn_share")->source(), "learn_share must be a number from 0 to 0.5");
    else line->learn_share = *share;
  }
  // A relative sim_state is taken relative to the configuration file's folder. Example: path
  // "/etc/gw/site.toml" with sim_state "sim.json" gives "/etc/gw/sim.json". It stays unchanged
  // when the path has no '/' or when sim_state is empty or absolute.
  if (s.String("sim_state", &line->sim_state) && !line->sim_state.empty() && line->sim_state.front() != '/') {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) line->sim_state = path.substr(0, slash + 1) + line->sim_state;
  }
  if (s.String("sim_mode", &line->sim_mode) && line->sim_mode != "run" && line->sim_mode != "monitor" &&
      line->sim_mode != "program")
    errors.Add(s.Get("sim_mode")->source(), "sim_mode must be run, monitor or program");
  // Unit ids must be unique within one line. A unit whose id was refused counts as 0 here.
  std::set<int> ids;
  for (const toml::table* unit_table : s.Tables("unit")) {
    UnitConfig unit;
    ReadUnit(*unit_table, parser, &unit, errors);
    if (!ids.insert(unit.id).second)
      errors.Add(unit_table->source(), "unit " + std::to_string(unit.id) + " appears twice on line " + line->name);
    line->units.push_back(std::move(unit));
  }
  // A line with no units is reported, but it is still kept in the configuration.
  if (line->units.empty()) errors.Add(table.source(), "line " + line->name + " has no [[line.unit]]");
}

}  // namespace

bool ParseConfig(const std::string& text, const std::string& path, const AddressParser& parser, GatewayConfig* config,
                 std::vector<std::string>* out) {
  // config->path is set even when parsing fails, so a caller can still name the file.
  Errors errors(path, out);
  config->path = path;
  toml::table root;
  // FindUnsafeText runs on the raw text before toml++ sees it. A hit stops loading with that
  // single error.
  if (const auto fault = FindUnsafeText(text)) {
    errors.Add(fault->line, fault->column, fault->message);
    return false;
  }
  try {
    // toml::parse with a path throws a parse_error on bad syntax. Only its first error is
    // reported, and loading stops there.
    root = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    errors.Add(e.source(), std::string(e.description()));
    return false;
  }
  {
    // The braces end this Section before the return, so its destructor has reported the file's
    // unknown top-level keys by the time errors.any() is tested.
    Section s(root, "the file", errors);
    s.String("name", &config->name);
    for (const toml::table* table : s.Tables("modbus")) ReadServer(*table, &config->modbus, errors);
    for (const toml::table* table : s.Tables("mqtt")) ReadMqtt(*table, &config->mqtt, errors);  // MQTT
    // [sparkplug] is read after [mqtt] so that it inherits that section's final broker settings.
    for (const toml::table* table : s.Tables("sparkplug"))
      ReadSparkplug(*table, config->mqtt, &config->sparkplug, errors);
    for (const toml::table* table : s.Tables("http")) ReadHttp(*table, &config->http, errors);
    const auto line_tables = s.Tables("line");
    for (size_t i = 0; i < line_tables.size(); ++i) {
      LineConfig line;
      ReadLine(*line_tables[i], int(i), path, parser, &line, errors);
      config->lines.push_back(std::move(line));
    }
    // With no table to point at, the error is placed at 1:1.
    if (line_tables.empty()) errors.Add(1, 1, "no [[line]]: the gateway has nothing to serve");
    // Names and Modbus unit ids are the addresses clients use: unique.
    std::set<std::string> line_names, ports;
    std::set<int> modbus_units;
    // config->lines was filled one per table, in order, so index i matches line_tables[i].
    for (size_t i = 0; i < line_tables.size(); ++i) {
      const LineConfig& line = config->lines[i];
      if (!line_names.insert(line.name).second)
        errors.Add(line.where.line, line.where.column, "a second line named '" + line.name + "'");
      // Only lines that are not simulated must have distinct ports.
      if (!line.simulated() && !ports.insert(line.port).second)
        errors.Add(line.where.line, line.where.column, "port " + line.port + " is used by another line");
      // Modbus unit ids are collected across every line, not per line, so two lines cannot both
      // hold Modbus unit 1.
      for (const UnitConfig& unit : line.units)
        if (!modbus_units.insert(unit.modbus_unit).second)
          errors.Add(unit.where.line, unit.where.column,
                     "Modbus unit id " + std::to_string(unit.modbus_unit) + " is used by another unit");
    }
    if (config->mqtt.enabled || config->sparkplug.enabled) CheckTopicNames(*config, s.Get("name"), errors);  // MQTT
    if (config->sparkplug.enabled) {
      // An absent edge_node_id takes the gateway's name.
      if (config->sparkplug.edge_node_id.empty()) config->sparkplug.edge_node_id = config->name;
      // Two clients of one id on one broker take the session from each other.
      const std::string mqtt_id =
          config->mqtt.client_id.empty() ? "hostlink-gateway-" + config->name : config->mqtt.client_id;
      const std::string spb_id = config->sparkplug.client_id.empty() ? "hostlink-gateway-" + config->name + "-spb"
                                                                     : config->sparkplug.client_id;
      if (config->mqtt.enabled && mqtt_id == spb_id && config->mqtt.host == config->sparkplug.host &&
          config->mqtt.port == config->sparkplug.port)
        errors.Add(1, 1,
                   "[sparkplug] and [mqtt] use the client id " + spb_id + " on the same broker: give each its own");
      // A unit is the device "<line>:<unit>": two of those must not meet.
      std::set<std::string> devices;
      // Line names are already unique, but ':' is allowed in names. Example: line "a" with unit
      // "b:c" and line "a:b" with unit "c" both give the device "a:b:c". Two units of one name on
      // the same line also meet here.
      for (const LineConfig& line : config->lines)
        for (const UnitConfig& unit : line.units)
          if (!devices.insert(line.name + ":" + unit.name).second)
            errors.Add(unit.where.line, unit.where.column,
                       "the Sparkplug device " + line.name + ":" + unit.name + " is another unit's too");
    }
  }
  // False on any error, including unknown keys. *config may be partly filled all the same.
  return !errors.any();
}

bool LoadConfig(const std::string& path, const AddressParser& parser, GatewayConfig* config,
                std::vector<std::string>* errors) {
  // A folder opens as a stream that reads nothing: it would pass as an
  // empty file.
  std::error_code error;
  // Passing an error_code makes is_directory report failure instead of throwing. A failure counts
  // as "not a directory", and the open below then decides.
  if (std::filesystem::is_directory(path, error)) {
    errors->push_back(hltools::PrintableText(path) + ": is a directory, not a configuration file");
    return false;
  }
  // Binary mode hands the bytes to ParseConfig unchanged, so no newline translation happens before
  // FindUnsafeText and the parser see them.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    errors->push_back(hltools::PrintableText(path) + ": cannot open the file");
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  // The whole file is read into memory first. Errors from this function use "PATH: text" without a
  // line and column, while errors from ParseConfig carry both.
  return ParseConfig(text.str(), path, parser, config, errors);
}

}  // namespace gw
