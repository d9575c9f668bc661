#include "mqtt/mqtt.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.hpp"
#include "mqtt/broker_url.hpp"
#include "mqtt/client.hpp"
#include "mqtt/credentials.hpp"

namespace qor::mqtt {
namespace {

constexpr const char* kTarget = "qor::mqtt";

// The one client of the process. Publishers (system information now, other
// reports later) sit far from start-up and run on any thread; a slot spares
// every one of them a handle to carry. Set once before the MQTT thread starts
// and before any publisher runs; read-only afterwards.
std::atomic<Client*> client_slot{nullptr};

// A write to a connection the broker has closed must fail with EPIPE rather
// than end the process; the TLS layer writes with plain write().
void block_sigpipe_on_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

Connection::Connection(std::unique_ptr<Client> client, std::chrono::milliseconds pause)
    : client_(std::move(client)), pause_(pause) {
    thread_ = std::thread([this] { loop(); });
}

Connection::~Connection() {
    client_->close();
    {
        std::lock_guard lock(stop_lock_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    thread_.join();
    client_slot.store(nullptr);
}

bool Connection::pause_after_turn() {
    std::unique_lock lock(stop_lock_);
    return !stop_changed_.wait_for(lock, pause_, [this] { return stopping_; });
}

void Connection::loop() {
    block_sigpipe_on_this_thread();
    for (;;) {
        auto event = client_->poll();
        if (!event && !client_->closed()) {
            QOR_ERROR(kTarget, "mqtt error: {}", event.error().message());
        }
        if (!pause_after_turn()) {
            return;
        }
    }
}

Result<std::unique_ptr<Connection>> start_mqtt(const config::Config& cfg, const config::Persist& st,
                                               std::chrono::milliseconds pause) {
    if (!cfg.mqtt_url) {
        QOR_INFO(kTarget, "mqtt not enabled");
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
    Client* expected = nullptr;
    if (!client_slot.compare_exchange_strong(expected, client->get())) {
        return nullptr;  // already started: the new client is dropped
    }
    return std::make_unique<Connection>(std::move(*client), pause);
}

void mqtt_publish(std::string_view topic, std::string_view payload) {
    Client* client = client_slot.load(std::memory_order_acquire);
    if (client == nullptr) {
        return;
    }
    if (topic.find_first_of("+#") != std::string_view::npos) {
        QOR_INFO(kTarget, "could not send mqtt message: invalid topic \"{}\": wildcards are not allowed",
                 topic);
        return;
    }
    if (auto queued = client->enqueue({std::string(topic), std::string(payload)}); !queued) {
        QOR_INFO(kTarget, "could not send mqtt message: {}", queued.error().message());
    }
}

}  // namespace qor::mqtt
