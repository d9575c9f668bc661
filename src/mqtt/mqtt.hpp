// The agent's MQTT connection. `start_mqtt` runs once at start-up: it checks
// the broker URL and the TLS material, puts the client into a process-wide
// slot and starts the MQTT thread; it never connects itself, so a broker that
// is down does not stop start-up. `mqtt_publish` may be called from any
// thread and does nothing when MQTT was not started.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/error.hpp"

namespace qor::mqtt {

class Client;

inline constexpr std::chrono::milliseconds kLoopPause{5000};

// A started client and its thread. Destroying it stops the thread, waits
// for it and empties the slot; the agent never destroys it, so there the
// thread runs until the process ends.
class Connection {
public:
    Connection(std::unique_ptr<Client> client, std::chrono::milliseconds pause);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

private:
    // Drives the client, logging "mqtt error: {error}" after each error,
    // pausing after every event and every error.
    void loop();
    // False when the connection is being destroyed.
    bool pause_after_turn();

    std::unique_ptr<Client> client_;
    std::chrono::milliseconds pause_;
    std::mutex stop_lock_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;  // guarded by stop_lock_
    std::thread thread_;
};

// Null when no broker is configured or a connection is already running.
// `pause` follows each event and each error of the MQTT thread.
// Errors: "could not parse mqtt url" (with the parser's error),
// "mqtt_ca_cert_pem is empty", "could not parse MQTT CA certificate",
// "device_certificate_pem is empty", "could not parse device certificate",
// "device_private_key_pem is empty", "could not parse device private key".
[[nodiscard]] Result<std::unique_ptr<Connection>> start_mqtt(const config::Config& cfg,
                                                             const config::Persist& st,
                                                             std::chrono::milliseconds pause = kLoopPause);

// QoS 1, retain clear; waits while 10 requests are queued. Failures are
// logged at info level ("could not send mqtt message: {error}").
void mqtt_publish(std::string_view topic, std::string_view payload);

}  // namespace qor::mqtt
