// A loopback HTTPS device API for tests, built on cpp-httplib.
//
// `TestServer` listens on 127.0.0.1 on an ephemeral port and serves on
// background threads until it is destroyed. Its certificate (CN and SAN
// 127.0.0.1 and localhost) is made at test time and signed by the test CA in
// QOR_TEST_CA_DIR, which the test build of the agent trusts. Other kinds
// serve a certificate from an unknown CA, an expired one, one for another host
// name, or plain http, for refusal tests.
//
// Every request is recorded before its handler runs: request line, headers
// exactly as received (order and case), de-chunked body and whether it came
// chunked. Bodies are never parsed by the server (no multipart or form
// decoding). Each connection serves one request, then closes.
//
//     TestServer server;
//     server.reply("POST", "/enroll", {200, R"({"device_id":"d","device_token":"t"})"});
//     ... point the agent at server.base_url() ...
//     auto reqs = server.requests("/enroll");
//     EXPECT_EQ(reqs[0].header_names(), (std::vector<std::string>{"Host", ...}));
//
// Handlers run on server threads; register them before the client starts.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qor::test {

struct RecordedRequest {
    std::string request_line;  // "POST /enroll HTTP/1.1"
    std::string method;
    std::string path;                                          // target without the query
    std::string query;                                         // raw text after "?", empty when none
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;                                          // de-chunked
    bool chunked = false;

    // First header with this name (case-insensitive).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    [[nodiscard]] std::vector<std::string> header_names() const;
};

// The bodies of the requests, in order.
[[nodiscard]] std::vector<std::string> bodies(const std::vector<RecordedRequest>& requests);

// A canned answer. `reason` replaces the standard reason phrase when set.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "text/plain";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> reason;
};

enum class ServerKind {
    Trusted,    // signed by the test CA for 127.0.0.1 and localhost
    UnknownCa,  // signed by a CA nobody trusts
    Expired,    // signed by the test CA, validity ended yesterday
    WrongHost,  // signed by the test CA for "wrong.example" only
    PlainHttp,  // no TLS at all
};

// PEM texts of a fresh leaf certificate and key for `kind` (not PlainHttp).
struct CertificatePem {
    std::string certificate;
    std::string private_key;
};
[[nodiscard]] CertificatePem make_certificate(ServerKind kind);

class TestServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit TestServer(ServerKind kind = ServerKind::Trusted);
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;
    ~TestServer();

    [[nodiscard]] int port() const { return port_; }
    // The served certificate and key (empty for PlainHttp).
    [[nodiscard]] const CertificatePem& certificate() const { return certificate_; }
    // "https://127.0.0.1:{port}/" ("http://..." for PlainHttp).
    [[nodiscard]] std::string base_url() const;
    // base_url() followed by `path` without its leading "/".
    [[nodiscard]] std::string url(std::string_view path) const;

    // Exact method and path (the query is not matched; HEAD uses the GET
    // handler). A later registration replaces an earlier one. Unregistered
    // paths answer 404.
    void on(const std::string& method, const std::string& path, Handler handler);
    // Always this answer.
    void reply(const std::string& method, const std::string& path, Reply reply);
    // These answers in turn; the last one repeats.
    void replies(const std::string& method, const std::string& path, std::vector<Reply> replies);
    // Accepts the request and never answers (until the server is destroyed).
    void stall(const std::string& method, const std::string& path);
    // Redirect to `location` (absolute URL).
    void redirect(const std::string& method, const std::string& path, const std::string& location,
                  int status = 302);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view path) const;
    // Waits until at least `count` requests were recorded; false on time-out.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const;

    // Blocks the calling handler until the server is being destroyed.
    void wait_until_stopped() const;

    class Impl;  // the httplib server subclass (internal)

private:
    void dispatch(const httplib::Request& req, httplib::Response& res);
    void record(const httplib::Request& req);

    ServerKind kind_;
    CertificatePem certificate_;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
    std::thread thread_;

    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<std::pair<std::string, std::string>, Handler> handlers_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace qor::test
