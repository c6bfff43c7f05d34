#include "mqtt_client.h"

#include <mosquitto.h>

namespace gw {

void InitMosquitto() {
  static const int once = mosquitto_lib_init();
  (void)once;
}

std::string SetBrokerAccess(mosquitto* client, const BrokerAccess& access) {
  int rc = MOSQ_ERR_SUCCESS;
  if (!access.username.empty())
    rc = mosquitto_username_pw_set(client, access.username.c_str(),
                                   access.password.empty() ? nullptr : access.password.c_str());
  if (rc == MOSQ_ERR_SUCCESS && !access.tls_ca_file.empty())
    rc = mosquitto_tls_set(client, access.tls_ca_file.c_str(), nullptr,
                           access.tls_cert_file.empty() ? nullptr : access.tls_cert_file.c_str(),
                           access.tls_key_file.empty() ? nullptr : access.tls_key_file.c_str(), nullptr);
  if (rc != MOSQ_ERR_SUCCESS) return std::string("TLS or credentials: ") + mosquitto_strerror(rc);
  return "";
}

}  // namespace gw
