// The HTTP agent every exchange uses: libcurl, https only (redirect targets
// too, at most 5), no proxy, user agent "qor-{version}", server certificates
// checked against the built-in roots only (parsed once per process), on every
// new connection. Without a ConnectionPool every exchange has a connection
// and a full TLS handshake of its own; with one, a connection and the TLS
// sessions are kept for the next exchanges of the same thread (see
// ConnectionPool).
//
// Every exchange ends: the connection, TLS handshake included, must be up
// within the connect time-out (30 s) or `network_timeout` when shorter,
// every later pause must not last `network_timeout`, and once connected the whole
// exchange must end within twice that time-out plus the time its expected
// size takes at kMinTransferRate.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qor::net {

inline constexpr std::size_t kMaxTextBody = 10485760;
// The slowest link an exchange still completes on, in bytes per second.
inline constexpr std::uint64_t kMinTransferRate = 4096;
// What an exchange expects to move when nothing tells more: a small request
// and a small reply.
inline constexpr std::uint64_t kSmallExchange = 65536;

struct Header {
    std::string name;
    std::string value;
};

struct Response {
    long status = 0;
    std::string reason;  // the server's own reason phrase
    std::string url;     // final URL after redirects
    std::vector<Header> headers;
    std::string body;

    // First header with this name (case-insensitive).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // "Response[status: {status}, status_text: {reason}, url: {url}]"
    [[nodiscard]] std::string describe() const;
};

struct HttpError {
    enum class Kind { Transport, Status };
    Kind kind = Kind::Transport;
    std::string url;
    std::string details;               // transport: what failed
    std::optional<Response> response;  // status errors carry the reply

    // "Transport(...)" or "Status({code}, Response[...])".
    [[nodiscard]] std::string debug() const;
    // Display text, used as the message when wrapped in an Error.
    [[nodiscard]] std::string message() const;
    [[nodiscard]] Error to_error() const { return Error(message()); }
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct Request {
    std::string method = "GET";  // GET, HEAD or POST
    std::string url;
    std::vector<Header> headers;  // sent in this order
    std::string body;             // POST body bytes
    // Streamed POST body with chunked transfer encoding, when set: called with
    // a buffer, returns bytes written (0 at the end) or an error.
    std::function<Result<std::size_t>(char* buffer, std::size_t size)> body_reader;
    // Replies longer than this fail as transport errors; nullopt: no limit.
    std::optional<std::size_t> max_body;
    // The caller never reads the reply body: a success body is dropped and an
    // error body keeps only its first 64 KiB (for a log line).
    bool body_unused = false;
    // When set, a 2xx reply's body goes here piece by piece instead of into
    // Response::body, so a large download never sits in memory. Returning
    // false stops the transfer (a transport error); the sink keeps its own
    // reason. Error replies still fill Response::body, up to kMaxTextBody.
    std::function<bool(std::string_view piece)> body_sink;
    // When set, called once the connection is up (TLS included) and just
    // before the request goes out (again after each redirect), so the caller
    // can finish work that must precede it while the handshake runs. Returning
    // false stops the exchange (a transport error); the caller keeps its own
    // reason.
    std::function<bool()> before_send;
    // Bytes the exchange expects to move, request and reply together; it
    // sets the exchange's deadline. A reply's "Content-Length" narrows it.
    // Unset: the request body plus `max_body`, or kSmallExchange.
    std::optional<std::uint64_t> expected_size;
};

// How long a connected exchange that expects to move `bytes` may last:
// twice `io_timeout` plus `bytes` at kMinTransferRate.
[[nodiscard]] std::chrono::seconds exchange_deadline(std::chrono::seconds io_timeout, std::uint64_t bytes);

// Connections and TLS sessions kept from one exchange to the next, so that
// the ranges of a file, the files of a release and the exchanges of a cycle
// share one connection and one handshake (TLS 1.3 session tickets included,
// where the server offers them). Nothing changes in what is sent: the same
// requests, one at a time.
//
// A connection is kept only after an exchange that ended well (no transport
// error, no time-out, no stop, status below 400) and read its reply to its
// end; after any other exchange, its connection is closed. A POST always
// opens a new connection, so that a connection the server has just closed
// never makes libcurl send it a second time. Every new connection checks the
// server's certificate, also when it resumes a TLS session.
//
// One thread uses a pool: the thread that made it. An agent on any other
// thread makes its own connections, as if it had no pool, so a pool needs no
// lock. It must outlive every agent that holds it.
class ConnectionPool {
public:
    ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;
    // Closes the connections it keeps.
    ~ConnectionPool();

    struct Kept;

private:
    friend class HttpAgent;
    std::unique_ptr<Kept> kept_;
};

struct AgentSettings {
    std::chrono::seconds connect_timeout{30};
    std::chrono::seconds io_timeout{30};
    // Once requested, an exchange under way ends within about a second as a
    // transport error ("the agent is stopping"), and a new one fails at once.
    std::stop_token stop;
    // Where connections are kept between exchanges; none: a new connection
    // for every exchange.
    ConnectionPool* pool = nullptr;
};

class HttpAgent {
public:
    explicit HttpAgent(AgentSettings settings) : settings_(std::move(settings)) {}

    // Classifies the outcome: transport errors, status >= 400 as status
    // errors, every other reply returned.
    [[nodiscard]] HttpResult<Response> send(const Request& request) const;

private:
    AgentSettings settings_;
};

// Folds one raw header line as received (status line, "Name: value" or the
// blank end line, CRLF included) into `response`. A status line starts the
// reply over, so after a redirect chain only the last reply's reason and
// headers remain.
void add_header_line(Response& response, std::string_view line);

// The reply body as UTF-8 text of at most 10485760 bytes. The body is moved
// out of `response` (a manifest reply is large enough that a copy counts).
[[nodiscard]] Result<std::string> read_text(Response& response);

}  // namespace qor::net
