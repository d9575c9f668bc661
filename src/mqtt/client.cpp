/*
 * Drives a libmosquitto handle from one thread, turn by turn, while other threads hand over
 * messages through a locked, bounded queue. Each poll connects, sends one queued request, reports
 * one acknowledgement or returns an error. The callbacks only record what the library reports in
 * connack_, acks_ and library_errors_, which poll and connect read once the library call returns.
 * A failure that costs the connection goes through drop_connection, so the next poll starts again
 * at connect.
 */
#include "mqtt/client.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/fs.hpp"

namespace qor::mqtt {
namespace {

// How long one wait for network activity lasts before the queue is looked
// at again.
constexpr int kWaitSliceMs = 250;
// Derived from the keep-alive, so changing kKeepAliveSeconds also changes how long connect waits
// for CONNACK.
constexpr auto kConnackTimeout = std::chrono::seconds(kKeepAliveSeconds);

// Bytes needed at 7 value bits per byte: 127 gives 1, 128 gives 2 and 16384 gives 3. Zero still
// takes one byte.
std::size_t varint_length(std::size_t value) {
    std::size_t length = 1;
    while (value >= 128) {
        value /= 128;
        ++length;
    }
    return length;
}

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

// A 3-byte topic with a 200-byte payload leaves 2 + 3 + 2 + 200 = 207 bytes, whose length field
// takes 2, so the packet has 1 + 2 + 207 = 210 bytes.
std::size_t publish_packet_size(const PublishRequest& request) {
    // Topic length prefix, topic, packet identifier, payload.
    const std::size_t remaining = 2 + request.topic.size() + 2 + request.payload.size();
    return 1 + varint_length(remaining) + remaining;
}

Result<void> RequestQueue::push(PublishRequest request) {
    std::unique_lock lock(lock_);
    not_full_.wait(lock, [this] { return closed_ || items_.size() < capacity_; });
    // Closing also ends the wait, so this test comes before the push: a closed queue refuses the
    // request even when it has room.
    if (closed_) {
        return fail("request queue closed");
    }
    items_.push_back(std::move(request));
    return {};
}

std::optional<PublishRequest> RequestQueue::try_pop() {
    std::lock_guard lock(lock_);
    if (items_.empty()) {
        return std::nullopt;
    }
    PublishRequest request = std::move(items_.front());
    items_.pop_front();
    // One slot was freed, so one waiting push is enough to wake; close has to wake them all.
    not_full_.notify_one();
    return request;
}

void RequestQueue::close() {
    std::lock_guard lock(lock_);
    closed_ = true;
    not_full_.notify_all();
}

bool RequestQueue::closed() const {
    std::lock_guard lock(lock_);
    return closed_;
}

Client::Client(BrokerAddress broker, TlsTexts tls) : broker_(std::move(broker)), tls_(std::move(tls)) {}

Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::create(BrokerAddress broker, TlsTexts tls) {
    init_library();
    // The constructor is private, which rules out make_unique. The heap address stays the same
    // when the returned pointer is moved, so the callbacks can keep it as their user pointer.
    std::unique_ptr<Client> client(new Client(std::move(broker), std::move(tls)));
    errno = 0;
    // Clean session: the broker never resumes an earlier session of this id.
    client->mosq_.reset(mosquitto_new(client->broker_.client_id.c_str(), true, client.get()));
    if (!client->mosq_) {
        return fail("could not create the mqtt client", platform::os_error(errno));
    }
    mosquitto* m = client->mosq_.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_connect_callback_set(m, &Client::on_connect);
    mosquitto_publish_callback_set(m, &Client::on_publish);
    mosquitto_log_callback_set(m, &Client::on_log);
    return client;
}

Result<Event> Client::poll() {
    if (queue_.closed()) {
        return fail("client closed");
    }
    if (!connected_) {
        return connect();
    }
    for (;;) {
        // One mosquitto_loop call can deliver several acknowledgements; they are handed out one
        // per poll, ahead of new sends.
        if (acks_ > 0) {
            --acks_;
            return Event::PublishAcknowledged;
        }
        if (auto request = queue_.try_pop()) {
            return send(*request);
        }
        // Repeated inside the loop so that a close during a wait is noticed after about one slice.
        if (queue_.closed()) {
            return fail("client closed");
        }
        library_errors_.clear();
        errno = 0;
        const int rc = mosquitto_loop(mosq_.get(), kWaitSliceMs, 1);
        // Saved at once, because the calls that follow may overwrite errno.
        const int saved_errno = errno;
        // The loop can report success although the socket is already gone, so the socket is
        // checked separately.
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(mosq_.get()) < 0) {
            drop_connection();
            return fail("connection lost");
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            // The error text is built before the disconnect, so it holds only what was logged up
            // to the failure.
            Error error = client_error(rc, saved_errno);
            drop_connection();
            return std::unexpected(std::move(error));
        }
    }
}

Result<Event> Client::connect() {
    mosquitto* m = mosq_.get();
    // The context is built on the first connect and reused by reconnects. ssl_ctx_ is set only
    // after libmosquitto has accepted it, so a failed set-up is tried again.
    if (!ssl_ctx_) {
        auto ctx = make_client_context(tls_, broker_.host);
        if (!ctx) {
            return fail(fmt::format("could not set up TLS: {}", ctx.error().message()));
        }
        // The key stays in this context in memory; libmosquitto takes its
        // own reference and applies none of its defaults.
        mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
        if (mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, ctx->get()) != MOSQ_ERR_SUCCESS) {
            return fail("could not set up TLS");
        }
        ssl_ctx_ = std::move(*ctx);
    }
    // Without this reset, the reply to an earlier CONNECT would end the wait below at once.
    connack_.reset();
    acks_ = 0;
    library_errors_.clear();
    errno = 0;
    int rc = mosquitto_connect(m, broker_.host.c_str(), broker_.port, kKeepAliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS) {
        Error error = client_error(rc, errno);
        drop_connection();
        return std::unexpected(std::move(error));
    }
    const auto deadline = std::chrono::steady_clock::now() + kConnackTimeout;
    // mosquitto_connect does not wait for CONNACK; the reply arrives through on_connect while
    // mosquitto_loop runs. The deadline is tested between slices, so the wait can overrun it by
    // about one slice.
    while (!connack_) {
        if (queue_.closed()) {
            drop_connection();
            return fail("client closed");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            drop_connection();
            return fail("no reply from the broker to CONNECT");
        }
        errno = 0;
        rc = mosquitto_loop(m, kWaitSliceMs, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            Error error = client_error(rc, errno);
            drop_connection();
            return std::unexpected(std::move(error));
        }
    }
    if (*connack_ != 0) {
        const int code = *connack_;
        drop_connection();
        return fail(mosquitto_connack_string(code));
    }
    connected_ = true;
    return Event::Connected;
}

// The request has already left the queue and is not put back, so any error here loses it.
Result<Event> Client::send(const PublishRequest& request) {
    const std::size_t size = publish_packet_size(request);
    if (size > kMaxPacketSize) {
        // The message is dropped; the connection is fine.
        return fail(
            fmt::format("outgoing packet of {} bytes exceeds the limit of {} bytes", size, kMaxPacketSize));
    }
    library_errors_.clear();
    errno = 0;
    const int rc =
        mosquitto_publish(mosq_.get(), nullptr, request.topic.c_str(),
                          static_cast<int>(request.payload.size()), request.payload.data(), 1, false);
    const int saved_errno = errno;
    if (rc == MOSQ_ERR_SUCCESS) {
        return Event::PublishSent;
    }
    Error error = client_error(rc, saved_errno);
    // These codes reject the message itself, so the connection is kept; other errors drop it and
    // force a reconnect.
    if (rc != MOSQ_ERR_INVAL && rc != MOSQ_ERR_MALFORMED_UTF8 && rc != MOSQ_ERR_PAYLOAD_SIZE &&
        rc != MOSQ_ERR_OVERSIZE_PACKET) {
        drop_connection();
    }
    return std::unexpected(std::move(error));
}

// Only MOSQ_ERR_ERRNO refers to the system error; other codes have their own text. Logged lines
// "a" and "b" are appended as " (a; b)" and then cleared, so that a later error does not repeat
// them.
Error Client::client_error(int rc, int saved_errno) {
    std::string text =
        rc == MOSQ_ERR_ERRNO ? platform::os_error(saved_errno).message() : mosquitto_strerror(rc);
    if (!library_errors_.empty()) {
        text += fmt::format(" ({})", fmt::join(library_errors_, "; "));
        library_errors_.clear();
    }
    return Error(std::move(text));
}

void Client::drop_connection() {
    connected_ = false;
    // Acknowledgements not yet reported belong to the old connection and are discarded. The handle
    // itself is kept for the next connect.
    acks_ = 0;
    mosquitto_disconnect(mosq_.get());
}

void Client::on_connect(mosquitto* /*mosq*/, void* self, int rc) {
    static_cast<Client*>(self)->connack_ = rc;
}

// Runs inside mosquitto_loop on the connection thread, which is why acks_ needs no lock.
void Client::on_publish(mosquitto* /*mosq*/, void* self, int /*mid*/) {
    ++static_cast<Client*>(self)->acks_;
}

void Client::on_log(mosquitto* /*mosq*/, void* self, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) != 0 && text != nullptr) {
        static_cast<Client*>(self)->library_errors_.emplace_back(text);
    }
}

}  // namespace qor::mqtt
