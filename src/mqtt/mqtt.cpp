/*
 * Runs the MQTT client on a thread of its own and gives the rest of the program a way to publish
 * that reports failures only in the log. start_mqtt builds the broker address, the TLS texts and
 * the client in that order, and the first failure ends it. Publishing threads and the connection
 * thread meet only in the client's queue.
 */
#include "mqtt/mqtt.hpp"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>

#include "core/log.hpp"
#include "mqtt/broker_url.hpp"
#include "mqtt/client.hpp"
#include "mqtt/credentials.hpp"

namespace qor::mqtt {
namespace {

constexpr const char* kTarget = "qor::mqtt";

// A write to a connection the broker has closed must fail with EPIPE rather
// than end the process; the TLS layer writes with plain write().
void block_sigpipe_on_this_thread() {
    // The mask is per thread, so loop sets it before its first poll; the other threads keep
    // theirs.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

Connection::Connection(std::unique_ptr<Client> client, const Pauses& pauses)
    : client_(std::move(client)), pauses_(pauses) {
    // Started in the body, once client_ and pauses_ are set, because loop uses both at once.
    // jthread passes its own stop token to the lambda.
    thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

Connection::~Connection() {
    // Closing comes first: it makes poll return and releases waiting publishers. The stop request
    // then goes to the pause, and the join keeps client_ alive until loop has ended.
    client_->close();
    thread_.request_stop();
    thread_.join();
    QOR_DEBUG(kTarget, "mqtt thread stopped");
}

void Connection::loop(const std::stop_token& stop) {
    block_sigpipe_on_this_thread();
    for (;;) {
        auto event = client_->poll();
        // After a close, poll fails by design, so that error is not logged.
        if (!event && !client_->closed()) {
            QOR_ERROR(kTarget, "mqtt error: {}", event.error().message());
        }
        if (!pauses_.wait(kLoopPause, stop)) {
            return;
        }
    }
}

void Connection::publish(std::string_view topic, std::string_view payload) {
    // Wildcards belong in subscriptions, not in the topic of a publish, so such a topic is refused
    // before it takes a queue slot.
    if (topic.find_first_of("+#") != std::string_view::npos) {
        QOR_INFO(kTarget, "could not send mqtt message: invalid topic \"{}\": wildcards are not allowed",
                 topic);
        return;
    }
    if (auto queued = client_->enqueue({std::string(topic), std::string(payload)}); !queued) {
        QOR_INFO(kTarget, "could not send mqtt message: {}", queued.error().message());
    }
}

Result<std::unique_ptr<Connection>> start_mqtt(const config::Config& cfg, const config::Persist& st,
                                               const Pauses& pauses) {
    if (!cfg.mqtt_url) {
        QOR_INFO(kTarget, "mqtt not enabled");
        // A null pointer inside a successful result: having no broker is not an error, and
        // mqtt_publish accepts the null.
        return nullptr;
    }
    QOR_INFO(kTarget, "mqtt enabled, will report {}", config::to_string(cfg.mqtt_reporting_type));
    // The device id is appended verbatim; the URL parser decides what it makes of it.
    auto broker = parse_broker_url(*cfg.mqtt_url + "?client_id=" + st.device_id);
    if (!broker) {
        return fail("could not parse mqtt url", std::move(broker.error()));
    }
    auto tls = select_tls_texts(cfg, st);
    if (!tls) {
        return std::unexpected(std::move(tls.error()));
    }
    auto client = Client::create(std::move(*broker), std::move(*tls));
    if (!client) {
        return std::unexpected(std::move(client.error()));
    }
    return std::make_unique<Connection>(std::move(*client), pauses);
}

void mqtt_publish(Connection* connection, std::string_view topic, std::string_view payload) {
    if (connection != nullptr) {
        connection->publish(topic, payload);
    }
}

}  // namespace qor::mqtt
