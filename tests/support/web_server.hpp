// A real web server for tests: nginx or Apache httpd (Debian's binaries),
// started on a loopback ephemeral port with a small configuration of its own,
// serving the files put into its document root over HTTPS with a certificate
// signed by the test CA (or any other given), keep-alive on, TLS 1.2 and 1.3.
// Its access log tells, for each request, the TCP connection it came on and
// whether that connection resumed a TLS session.
//
//     WebServer server(WebServerKind::Nginx);
//     server.put("files/app.bin", content);
//     ... fetch server.url("files/app.bin") ...
//     EXPECT_EQ(server.connections(), 1u);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

enum class WebServerKind { Nginx, Apache };

[[nodiscard]] std::string to_string(WebServerKind kind);

// One line of the access log.
struct Access {
    std::string connection;  // the same text for the requests of one TCP connection
    bool resumed = false;    // the connection resumed a TLS session
    std::string method;
    std::string target;
    std::string range;  // the "Range" header, "-" when none
    int status = 0;
};

class WebServer {
public:
    // `port` 0: any free port. Throws when the server does not start.
    explicit WebServer(WebServerKind kind,
                       const CertificatePem& certificate = make_certificate(ServerKind::Trusted),
                       int port = 0);
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;
    // Stops the server and waits for it.
    ~WebServer();

    [[nodiscard]] int port() const { return port_; }
    // "https://127.0.0.1:{port}/{path}"
    [[nodiscard]] std::string url(std::string_view path) const;
    // Writes a file under the document root, readable by the server.
    void put(const std::string& path, std::string_view content) const;

    // The requests logged so far, in order (a request is logged once its
    // answer is sent).
    [[nodiscard]] std::vector<Access> log() const;
    // Waits until at least `count` requests are logged; false on time-out.
    bool wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // The requests logged so far for `target` ("/files/app.bin"), as
    // "METHOD RANGE".
    [[nodiscard]] std::vector<std::string> requests(std::string_view target) const;
    // How many TCP connections the logged requests came on.
    [[nodiscard]] std::size_t connections() const;

private:
    bool try_start(int port);
    void stop();
    [[nodiscard]] std::string config(int port) const;

    WebServerKind kind_;
    TempDir work_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace qor::test
