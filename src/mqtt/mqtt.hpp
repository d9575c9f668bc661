// The agent's MQTT connection. `start_mqtt` runs once at start-up: it checks
// the broker URL and the TLS material, puts the client into a process-wide
// slot and starts the MQTT thread; it never connects itself, so a broker that
// is down does not stop start-up. `mqtt_publish` may be called from any
// thread and does nothing when MQTT was not started.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.hpp"

namespace qor::mqtt {

class Client;

// Errors: "could not parse mqtt url" (with the parser's error),
// "mqtt_ca_cert_pem is empty", "could not parse MQTT CA certificate",
// "device_certificate_pem is empty", "could not parse device certificate",
// "device_private_key_pem is empty", "could not parse device private key".
[[nodiscard]] Result<void> start_mqtt();

// QoS 1, retain clear; waits while 10 requests are queued. Failures are
// logged at info level ("could not send mqtt message: {error}").
void mqtt_publish(std::string_view topic, std::string_view payload);

// The body of the MQTT thread: drives the client, logging "mqtt error:
// {error}" after each error, pausing after every event and every error.
// Runs until the process ends.
void mqtt_loop(Client& client);

// Tests only: the pause after each event and error (5 s otherwise).
void set_loop_pause_for_tests(std::chrono::milliseconds pause);
// Tests only: stops the MQTT thread, waits for it and empties the slot.
void reset_for_tests();

}  // namespace qor::mqtt
