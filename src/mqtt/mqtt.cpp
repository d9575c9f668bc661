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

std::atomic<std::chrono::milliseconds::rep> loop_pause_ms{5000};

// The process-wide slot. Written once before the MQTT thread starts and
// before any publisher runs; read-only afterwards.
std::atomic<Client*> client_slot{nullptr};

// Lets tests stop the otherwise endless loop.
struct LoopControl {
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;
    bool running = false;
};

LoopControl& loop_control() {
    static LoopControl control;
    return control;
}

// Returns false when the loop is asked to stop.
bool pause_after_turn() {
    auto& control = loop_control();
    std::unique_lock lock(control.lock);
    return !control.changed.wait_for(lock, std::chrono::milliseconds(loop_pause_ms.load()),
                                     [&] { return control.stop; });
}

// A write to a connection the broker has closed must fail with EPIPE rather
// than end the process; the TLS layer writes with plain write().
void block_sigpipe_on_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

Result<void> start_mqtt() {
    const config::Config& cfg = config::config();
    if (!cfg.mqtt_url) {
        QOR_INFO(kTarget, "mqtt not enabled");
        return {};
    }
    QOR_INFO(kTarget, "mqtt enabled, will report {}", config::to_string(cfg.mqtt_reporting_type));
    const config::Persist& st = config::state();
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
        return {};  // already started: the new client is dropped
    }
    // Never freed: the detached MQTT thread uses it until the process ends.
    Client* started = client->release();
    {
        auto& control = loop_control();
        std::lock_guard lock(control.lock);
        control.stop = false;
        control.running = true;
    }
    std::thread([started] { mqtt_loop(*started); }).detach();
    return {};
}

void mqtt_loop(Client& client) {
    block_sigpipe_on_this_thread();
    for (;;) {
        auto event = client.poll();
        if (!event && !client.closed()) {
            QOR_ERROR(kTarget, "mqtt error: {}", event.error().message());
        }
        if (!pause_after_turn()) {
            break;
        }
    }
    auto& control = loop_control();
    std::lock_guard lock(control.lock);
    control.running = false;
    control.changed.notify_all();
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

void set_loop_pause_for_tests(std::chrono::milliseconds pause) {
    loop_pause_ms.store(pause.count());
}

void reset_for_tests() {
    Client* client = client_slot.load();
    if (client == nullptr) {
        return;
    }
    client->close();
    auto& control = loop_control();
    {
        std::unique_lock lock(control.lock);
        control.stop = true;
        control.changed.notify_all();
        control.changed.wait(lock, [&] { return !control.running; });
    }
    client_slot.store(nullptr);
    delete client;
}

}  // namespace qor::mqtt
