// The MQTT 3.1.1 client of the agent, on libmosquitto: TLS always (context
// built from the PEM texts in memory), keep-alive 30 s, clean session, a
// bounded queue of 10 publish requests, packets of at most 512000 bytes.
// `enqueue` may be called from any thread; everything else belongs to the
// thread that drives the connection.
#pragma once

#include <mosquitto.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "mqtt/broker_url.hpp"
#include "mqtt/tls.hpp"

namespace qor::mqtt {

inline constexpr std::size_t kMaxPacketSize = 512000;
inline constexpr std::size_t kQueueCapacity = 10;
inline constexpr int kKeepAliveSeconds = 30;

struct PublishRequest {
    std::string topic;
    std::string payload;
};

// Size of the QoS 1 PUBLISH packet carrying this request, headers included.
[[nodiscard]] std::size_t publish_packet_size(const PublishRequest& request);

// A bounded FIFO of publish requests; `push` waits while it is full.
class RequestQueue {
public:
    explicit RequestQueue(std::size_t capacity) : capacity_(capacity) {}
    // Errors once the queue is closed.
    [[nodiscard]] Result<void> push(PublishRequest request);
    [[nodiscard]] std::optional<PublishRequest> try_pop();
    void close();
    [[nodiscard]] bool closed() const;

private:
    std::size_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable not_full_;
    std::deque<PublishRequest> items_;
    bool closed_ = false;
};

// What one turn of driving the connection produced.
enum class Event { Connected, PublishSent, PublishAcknowledged };

class Client {
public:
    [[nodiscard]] static Result<std::unique_ptr<Client>> create(BrokerAddress broker, TlsTexts tls);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    [[nodiscard]] const BrokerAddress& broker() const { return broker_; }

    // Any thread: queues a publish, waiting while 10 are queued.
    [[nodiscard]] Result<void> enqueue(PublishRequest request) { return queue_.push(std::move(request)); }
    // Makes waiting and later `enqueue` calls fail and `poll` return.
    void close() { queue_.close(); }
    [[nodiscard]] bool closed() const { return queue_.closed(); }

    // Connection thread: connects when not connected, otherwise sends the
    // next queued request or waits for the broker, until one event happens
    // or an error does. After a connection error the next call reconnects.
    [[nodiscard]] Result<Event> poll();

private:
    Client(BrokerAddress broker, TlsTexts tls);

    Result<Event> connect();
    Result<Event> send(const PublishRequest& request);
    Error client_error(int rc, int saved_errno);
    void drop_connection();

    static void on_connect(mosquitto* mosq, void* self, int rc);
    static void on_publish(mosquitto* mosq, void* self, int mid);
    static void on_log(mosquitto* mosq, void* self, int level, const char* text);

    BrokerAddress broker_;
    TlsTexts tls_;
    RequestQueue queue_{kQueueCapacity};
    SslCtxPtr ssl_ctx_;
    std::unique_ptr<mosquitto, CDeleter<&mosquitto_destroy>> mosq_;
    bool connected_ = false;
    std::optional<int> connack_;
    std::size_t acks_ = 0;
    std::vector<std::string> library_errors_;
};

}  // namespace qor::mqtt
