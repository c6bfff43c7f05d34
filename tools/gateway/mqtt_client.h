// What the gateway's two MQTT clients (the JSON publisher and the
// Sparkplug edge node) do alike with libmosquitto: start the library once,
// and give a new client its credentials and TLS.
#pragma once

#include <string>

struct mosquitto;

namespace gw {

// libmosquitto is initialised once per process and never cleaned up: other
// sessions may still be alive while one ends.
void InitMosquitto();

struct BrokerAccess {
  std::string username;  // empty: anonymous
  std::string password;
  std::string tls_ca_file;  // set: TLS, the broker checked against this CA
  std::string tls_cert_file;
  std::string tls_key_file;
};

// Empty when done; otherwise why libmosquitto refused.
std::string SetBrokerAccess(mosquitto* client, const BrokerAccess& access);

}  // namespace gw
