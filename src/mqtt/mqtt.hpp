// The agent's MQTT connection. `start_mqtt` runs once at start-up: it checks
// the broker URL and the TLS material and starts the MQTT thread, owned by
// the connection it returns; it never connects itself, so a broker that is
// down does not stop start-up. `mqtt_publish` may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/error.hpp"
#include "core/pause.hpp"

namespace qor::mqtt {

class Client;

inline constexpr std::chrono::milliseconds kLoopPause{5000};

// A started client and its thread. Destroying it stops the thread and waits
// for it.
class Connection {
public:
    // `pauses` must outlive the connection.
    Connection(std::unique_ptr<Client> client, const Pauses& pauses);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

private:
    friend void mqtt_publish(Connection* connection, std::string_view topic, std::string_view payload);
    void publish(std::string_view topic, std::string_view payload);

    // Drives the client, logging "mqtt error: {error}" after each error,
    // pausing kLoopPause after every event and every error.
    void loop(const std::stop_token& stop);

    std::unique_ptr<Client> client_;
    const Pauses& pauses_;
    std::jthread thread_;
};

// QoS 1, retain clear; waits while 10 requests are queued. Nothing when
// `connection` is null (MQTT not started). Failures are logged at info level
// ("could not send mqtt message: {error}"). Any thread.
void mqtt_publish(Connection* connection, std::string_view topic, std::string_view payload);

// Null when no broker is configured.
// Errors: "could not parse mqtt url" (with the parser's error),
// "mqtt_ca_cert_pem is empty", "could not parse MQTT CA certificate",
// "device_certificate_pem is empty", "could not parse device certificate",
// "device_private_key_pem is empty", "could not parse device private key".
[[nodiscard]] Result<std::unique_ptr<Connection>> start_mqtt(const config::Config& cfg,
                                                             const config::Persist& st, const Pauses& pauses);

}  // namespace qor::mqtt
