// Which TLS texts the MQTT connection uses, checked before the client is made.
#pragma once

#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/error.hpp"
#include "mqtt/tls.hpp"

namespace qor::mqtt {

// The TLS texts: the CA from the configuration; certificate and key both from
// the configuration when it has both, otherwise both from the state. Errors:
// "mqtt_ca_cert_pem is empty", "could not parse MQTT CA certificate",
// "device_certificate_pem is empty", "could not parse device certificate",
// "device_private_key_pem is empty", "could not parse device private key".
[[nodiscard]] Result<TlsTexts> select_tls_texts(const config::Config& config, const config::Persist& state);

}  // namespace qor::mqtt
