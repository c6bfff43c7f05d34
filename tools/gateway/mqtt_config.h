// The [mqtt] section: where the gateway publishes its tags and takes
// writes. Absent section: no MQTT at all. Read by config.cpp with the rest
// of the file, so that its errors carry line and column like the others.
#pragma once

#include <string>

namespace gw {

struct MqttConfig {
  bool enabled = false;  // true when the file has [mqtt] (unless enabled = false)
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string prefix = "hostlink";  // topics: <prefix>/<gateway name>/<line>/<unit>/<tag>
  std::string client_id;            // default: hostlink-gateway-<gateway name>
  std::string username;
  std::string password;
  std::string tls_ca_file;    // set: TLS, the broker checked against this CA
  std::string tls_cert_file;  // client certificate and key, both or neither
  std::string tls_key_file;
  int keepalive_s = 30;
  int qos = 1;                   // of values, states and results
  int publish_interval_ms = 0;   // a tag is published at most this often
  double deadband = 0;           // a number moving less than this is not published
  int reconnect_min_ms = 500;    // the first retry after the broker went away,
  int reconnect_max_ms = 30000;  // doubling up to this
  int max_pending_writes = 64;   // set requests waiting for their lines
  // The broker keeps the gateway's session (its subscription, and the sets
  // sent meanwhile) this long after a connection ended; 0: a clean session
  // on every connection, sets sent while away are lost.
  int session_expiry_s = 3600;
  int set_max_age_ms = 5000;  // a set without a message expiry is this old at most when carried out
  int republish_ms = 0;       // every published tag again this often, changed or not (0: only on change)
  bool operator==(const MqttConfig&) const = default;
};

}  // namespace gw
