// The [sparkplug] section: the gateway as a Sparkplug B edge node. Absent
// section: no Sparkplug. The broker settings default to [mqtt]'s when that
// section is there (one broker for both); set host and the rest to use
// another. Read by config.cpp with the rest of the file.
#pragma once

#include <string>

namespace gw {

struct SparkplugConfig {
  bool enabled = false;         // true when the file has [sparkplug] (unless enabled = false)
  std::string group_id;         // required
  std::string edge_node_id;     // default: the gateway's name
  std::string primary_host_id;  // set: births only while this host's STATE says online
  std::string host = "127.0.0.1";
  int port = 1883;
  std::string client_id;  // default: hostlink-gateway-<gateway name>-spb
  std::string username;
  std::string password;
  std::string tls_ca_file;
  std::string tls_cert_file;
  std::string tls_key_file;
  int keepalive_s = 30;
  int reconnect_min_ms = 500;
  int reconnect_max_ms = 30000;
  int command_max_age_ms = 5000;  // a DCMD write not started within this is dropped, never written
  int max_pending_writes = 64;
  bool operator==(const SparkplugConfig&) const = default;
};

}  // namespace gw
