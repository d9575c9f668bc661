/*
 * Runs a loopback HTTP or HTTPS server that records each request it dispatches and answers from
 * registered handlers. The constructor makes a certificate if TLS is wanted, binds a port and
 * starts the accept thread. For each connection, Impl does the handshake, wraps the socket in a
 * ConnStream and publishes that stream through t_connection while httplib parses the request and
 * calls dispatch(). There the request is recorded from the raw bytes and then handed to its
 * handler, which can pass a reason phrase back through the same stream. Handlers, recorded
 * requests and the stopping flag are shared between threads under lock_.
 */
#include "support/https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <stdexcept>

namespace qor::test {
namespace {

// The free function is a template argument, so the deleter holds no state and the aliases below
// need no deleter object when they are constructed.
template <auto Fn>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Fn(p);
    }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<&X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<&BIO_free_all>>;
using SslCtx = std::unique_ptr<SSL_CTX, Deleter<&SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<&SSL_free>>;

// Draining the queue puts the whole chain of OpenSSL errors, oldest first, into one message and
// leaves nothing behind for a later failure on this thread to report.
[[noreturn]] void openssl_fail(const std::string& what) {
    std::string message = "test server: " + what;
    while (const unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        message += std::string(": ") + buf;
    }
    throw std::runtime_error(message);
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast matters because tolower() is undefined for negative values other than
               // EOF, which a plain char above 127 can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// --- certificates -----------------------------------------------------------

Key new_key() {
    Key key(EVP_EC_gen("P-256"));
    if (!key) {
        openssl_fail("key generation");
    }
    return key;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    // The context supplies the issuer and subject certificates for values that refer to them. A
    // value OpenSSL cannot parse gives null here.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (ext == nullptr) {
        openssl_fail("extension " + value);
    }
    // Position -1 appends. The certificate stores its own copy, so the extension made above still
    // has to be freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// Validity bounds are seconds relative to now: the defaults run from one hour ago to one day
// ahead, and the hour leaves room for small clock differences.
struct CertSpec {
    std::string common_name;
    std::string san;  // empty: none
    long not_before_s = -3600;
    long not_after_s = 86400;
    bool ca = false;
};

// Builds and signs an X.509 certificate for `key`. With null `issuer` and `issuer_key` the result
// is self-signed: its own subject becomes the issuer name and `key` signs it. Otherwise pass both,
// and they must belong together or the chain will not verify.
Cert make_cert(EVP_PKEY* key, const CertSpec& spec, X509* issuer, EVP_PKEY* issuer_key) {
    Cert cert(X509_new());
    // The field counts from zero, so 2 means version 3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    std::uint64_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // Dropping one bit keeps the serial within 63 bits, so its signed encoding needs no extra
    // leading zero byte.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), spec.not_before_s);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), spec.not_after_s);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(spec.common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
    if (spec.ca) {
        // The "critical," prefix marks the extension as one a verifier must reject if it does not
        // understand it.
        add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), &ctx, NID_basic_constraints, "CA:FALSE");
        add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    }
    if (!spec.san.empty()) {
        add_ext(cert.get(), &ctx, NID_subject_alt_name, spec.san);
    }
    // Signing has to come last: the signature covers the names, dates and extensions, so a change
    // made after it would invalidate the certificate.
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        openssl_fail("signing");
    }
    return cert;
}

Bio open_file(const std::string& path) {
    Bio bio(BIO_new_file(path.c_str(), "r"));
    if (!bio) {
        openssl_fail("cannot open " + path);
    }
    return bio;
}

struct Authority {
    Cert cert;
    Key key;
};

Authority test_ca() {
    const std::string dir = QOR_TEST_CA_DIR;
    // Each temporary Bio lives until the end of its full expression, so the file stays open while
    // the PEM reader uses it. A file that opens but does not parse leaves a null pointer, caught
    // below.
    Authority ca{Cert(PEM_read_bio_X509(open_file(dir + "/ca.pem").get(), nullptr, nullptr, nullptr)),
                 Key(PEM_read_bio_PrivateKey(open_file(dir + "/ca.key").get(), nullptr, nullptr, nullptr))};
    if (!ca.cert || !ca.key) {
        openssl_fail("cannot read the test CA in " + dir);
    }
    return ca;
}

// The key is new on each call and the certificate self-signed, so it cannot already be in a
// client's trust store.
Authority unknown_ca() {
    Key key = new_key();
    Cert cert = make_cert(key.get(), CertSpec{"Unknown Test CA", "", -3600, 86400, true}, nullptr, nullptr);
    return Authority{std::move(cert), std::move(key)};
}

std::string to_pem(X509* cert) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char* data = nullptr;
    // `data` points into memory owned by the BIO, so the text must be copied into the returned
    // string before `bio` is destroyed.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string to_pem(EVP_PKEY* key) {
    Bio bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// Parses the same PEM texts that certificate() exposes, so what a test sees is what the server
// presents. The context takes its own references to the certificate and key, which lets the local
// owners free theirs on return.
SslCtx server_context(const CertificatePem& pem) {
    SslCtx ctx(SSL_CTX_new(TLS_server_method()));
    // A memory BIO over existing data does not copy it; `pem` has to stay alive until both reads
    // are done.
    Bio cert_bio(BIO_new_mem_buf(pem.certificate.data(), static_cast<int>(pem.certificate.size())));
    Bio key_bio(BIO_new_mem_buf(pem.private_key.data(), static_cast<int>(pem.private_key.size())));
    Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    Key key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    if (!ctx || !cert || !key || SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
        openssl_fail("server context");
    }
    return ctx;
}

// --- one connection -----------------------------------------------------------

constexpr auto kReadTimeout = std::chrono::seconds(5);

// Reads and writes one accepted connection, keeping every byte the client sent.
class ConnStream : public httplib::Stream {
public:
    // Borrows all three arguments: `ssl` is null for plain HTTP, and the socket and flag must
    // outlive the stream.
    ConnStream(int fd, SSL* ssl, const std::atomic<bool>& stopping)
        : fd_(fd), ssl_(ssl), stopping_(stopping) {}

    bool is_readable() const override { return wait_readable(); }
    bool is_writable() const override {
        pollfd p{fd_, POLLOUT, 0};
        return ::poll(&p, 1, 5000) > 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (!wait_readable()) {
            return -1;
        }
        // SSL_read takes an int length, so the request is capped at 1 MiB (1 << 20) to keep the
        // cast in range.
        const int max = static_cast<int>(std::min<size_t>(size, 1 << 20));
        const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, ptr, max) : ::recv(fd_, ptr, size, 0);
        if (n > 0) {
            // header_lines() later parses this copy, so bytes must be added in arrival order,
            // after decryption.
            raw.append(ptr, static_cast<size_t>(n));
            return n;
        }
        // Zero means the peer closed the connection; errors and the time-out above give -1.
        return n == 0 ? 0 : -1;
    }

    ssize_t write(const char* ptr, size_t size) override {
        std::string rewritten;
        if (reason && !status_line_written_ && std::string_view(ptr, size).starts_with("HTTP/1.1 ")) {
            // "HTTP/1.1 NNN " is 13 bytes; the server writes the line in one piece.
            const std::string_view line(ptr, size);
            const auto end = line.find("\r\n");
            rewritten = std::string(line.substr(0, 13)) + *reason + std::string(line.substr(end));
            ptr = rewritten.data();
            size = rewritten.size();
        }
        // Set by the first write whatever it held, so later body data that happens to begin with
        // "HTTP/1.1 " goes out unchanged.
        status_line_written_ = true;
        const int max = static_cast<int>(std::min<size_t>(size, 1 << 20));
        const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, ptr, max) : ::send(fd_, ptr, size, MSG_NOSIGNAL);
        if (!rewritten.empty() && n == static_cast<ssize_t>(size)) {
            return static_cast<ssize_t>(size);  // the caller only knows its own length
        }
        return n > 0 ? n : -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
    socket_t socket() const override { return fd_; }

    std::string raw;                         // bytes received
    std::optional<std::string> reason;       // replaces the standard reason phrase
    std::vector<std::string> content_types;  // held back while the body is read

private:
    bool wait_readable() const {
        // Bytes already decrypted inside the SSL object do not make the socket readable, so
        // polling alone could time out with data at hand.
        if (ssl_ != nullptr && SSL_pending(ssl_) > 0) {
            return true;
        }
        const auto deadline = std::chrono::steady_clock::now() + kReadTimeout;
        while (!stopping_.load() && std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waiting in 50 ms slices lets an idle connection notice `stopping_` soon after
            // shutdown begins, instead of holding its thread for the full kReadTimeout.
            const int r = ::poll(&p, 1, 50);
            if (r != 0) {
                // A positive result may also mean a hang-up or socket error; the read that follows
                // then reports it.
                return r > 0;
            }
        }
        return false;
    }

    void address(bool local, std::string& ip, int& port) const {
        // An IPv4 address is enough, as the server binds only 127.0.0.1. On failure `ip` and
        // `port` keep the caller's values.
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        auto* sa = reinterpret_cast<sockaddr*>(&addr);
        if ((local ? ::getsockname(fd_, sa, &len) : ::getpeername(fd_, sa, &len)) == 0) {
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
            ip = text;
            port = ntohs(addr.sin_port);
        }
    }

    int fd_;
    SSL* ssl_;
    const std::atomic<bool>& stopping_;
    bool status_line_written_ = false;
};

// The connection being served by this thread, or null outside process_request(). It gives handlers
// access to the stream, which httplib does not pass to them; being thread-local, it needs no lock.
thread_local ConnStream* t_connection = nullptr;

// Splits the received bytes into the request line and header pairs, keeping order, case and
// duplicates. For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" it stores "GET / HTTP/1.1" in `request_line`
// and returns {"Host", "a"}.
std::vector<std::pair<std::string, std::string>> header_lines(std::string_view raw,
                                                              std::string& request_line) {
    std::vector<std::pair<std::string, std::string>> headers;
    const auto end = raw.find("\r\n\r\n");
    // `raw` may already contain body bytes; cutting at the first blank line keeps them from being
    // read as headers. Without a blank line, npos makes the block the whole text.
    std::string_view block = raw.substr(0, end);
    bool first = true;
    while (!block.empty()) {
        const auto eol = block.find("\r\n");
        const std::string_view line = block.substr(0, eol);
        block = eol == std::string_view::npos ? std::string_view() : block.substr(eol + 2);
        if (first) {
            request_line = std::string(line);
            first = false;
            continue;
        }
        const auto colon = line.find(':');
        // A line without a colon becomes a name with an empty value, because substr(0, npos) below
        // takes the whole line.
        std::string_view value =
            colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return headers;
}

}  // namespace

// The httplib server with our own connection handling: TLS through our
// context, one request per connection, every received byte kept.
class TestServer::Impl : public httplib::Server {
public:
    // An empty context selects plain HTTP.
    explicit Impl(SslCtx ctx) : ctx_(std::move(ctx)) {}
    // Atomic because connection threads poll it in ConnStream without taking the TestServer's
    // lock.
    std::atomic<bool> stopping{false};

private:
    bool process_and_close_socket(socket_t sock) override {
        // These limits also bound blocking calls that do not go through ConnStream's own wait,
        // such as the handshake, so a silent client cannot hold the thread forever.
        timeval timeout{5, 0};
        ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        Ssl ssl;
        if (ctx_) {
            ssl.reset(SSL_new(ctx_.get()));
            // SSL_set_fd does not hand over ownership of the socket, so it is closed explicitly
            // below and freeing `ssl` afterwards does not close it again.
            SSL_set_fd(ssl.get(), sock);
            if (SSL_accept(ssl.get()) != 1) {
                // OpenSSL's error queue belongs to the thread; entries left from a refused
                // handshake could be mistaken for errors of the next connection served here.
                ERR_clear_error();
                ::close(sock);
                return false;
            }
        }
        ConnStream stream(sock, ssl.get(), stopping);
        t_connection = &stream;
        bool closed = false;
        // Without a Content-Type the server keeps every body raw: no multipart
        // or form parsing, no form size limit. Handlers get it back.
        const bool ok = process_request(stream, true, closed, [&stream](httplib::Request& req) {
            // The header map can hold a name more than once, so each value is kept; dispatch()
            // puts them back before recording the request.
            const auto [first, last] = req.headers.equal_range("Content-Type");
            for (auto it = first; it != last; ++it) {
                stream.content_types.push_back(it->second);
            }
            req.headers.erase("Content-Type");
        });
        t_connection = nullptr;
        if (ssl) {
            // Sends the TLS close alert while the socket is still open, so the client can tell a
            // finished response from a cut connection.
            SSL_shutdown(ssl.get());
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }

    SslCtx ctx_;
};

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_names() const {
    std::vector<std::string> names;
    names.reserve(headers.size());
    for (const auto& header : headers) {
        names.push_back(header.first);
    }
    return names;
}

std::vector<std::string> bodies(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    out.reserve(requests.size());
    for (const auto& r : requests) {
        out.push_back(r.body);
    }
    return out;
}

CertificatePem make_certificate(ServerKind kind) {
    Key key = new_key();
    // Used as it stands for the Trusted and UnknownCa kinds, which differ only in who signs.
    CertSpec spec{"127.0.0.1", "IP:127.0.0.1,DNS:localhost"};
    Authority ca = kind == ServerKind::UnknownCa ? unknown_ca() : test_ca();
    if (kind == ServerKind::Expired) {
        // The window runs from 48 hours ago to 24 hours ago, so it is well past whatever small
        // clock difference there is.
        spec.not_before_s = -2L * 86400;
        spec.not_after_s = -86400;
    } else if (kind == ServerKind::WrongHost) {
        spec = CertSpec{"wrong.example", "DNS:wrong.example"};
    }
    Cert cert = make_cert(key.get(), spec, ca.cert.get(), ca.key.get());
    return CertificatePem{to_pem(cert.get()), to_pem(key.get())};
}

TestServer::TestServer(ServerKind kind) : kind_(kind) {
    // Applies to the whole process. ConnStream passes MSG_NOSIGNAL for plain sockets, but
    // SSL_write has no such option, so a client that hangs up early would otherwise kill the test.
    std::signal(SIGPIPE, SIG_IGN);
    SslCtx ctx;
    if (kind != ServerKind::PlainHttp) {
        certificate_ = make_certificate(kind);
        ctx = server_context(certificate_);
    }
    impl_ = std::make_unique<Impl>(std::move(ctx));
    // Every route leads to dispatch(), which does its own exact lookup; this is why handlers can
    // be registered after the server has started.
    const auto all = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
    impl_->Get(".*", all).Post(".*", all).Put(".*", all).Delete(".*", all).Patch(".*", all).Options(".*",
                                                                                                    all);
    // 64u << 20 is 67,108,864 bytes, or 64 MiB.
    impl_->set_payload_max_length(64u << 20);
    // Binding before the thread starts means port_ is final, and bind errors reach the caller as
    // an exception.
    port_ = impl_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("test server: cannot bind 127.0.0.1");
    }
    thread_ = std::thread([this] { impl_->listen_after_bind(); });
    // stop() is a no-op until the accept loop runs.
    while (!impl_->is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TestServer::~TestServer() {
    {
        std::lock_guard lock(lock_);
        // Changed under the lock so that a handler between testing the flag and going to sleep in
        // wait_until_stopped() cannot miss the notification.
        stopping_ = true;
    }
    // Both flags must be set before stop() and join(): this one ends reads in progress, the other
    // releases stalled handlers, and the accept thread cannot finish while its workers are
    // blocked.
    impl_->stopping = true;
    changed_.notify_all();
    impl_->stop();
    thread_.join();
}

std::string TestServer::base_url() const {
    return std::string(kind_ == ServerKind::PlainHttp ? "http" : "https") +
           "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::string TestServer::url(std::string_view path) const {
    if (path.starts_with('/')) {
        path.remove_prefix(1);
    }
    return base_url() + std::string(path);
}

void TestServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(lock_);
    handlers_[{method, path}] = std::move(handler);
}

void TestServer::reply(const std::string& method, const std::string& path, Reply reply) {
    replies(method, path, {std::move(reply)});
}

void TestServer::replies(const std::string& method, const std::string& path, std::vector<Reply> replies) {
    // dispatch() copies the handler for each call, so the counter is shared by pointer; a counter
    // held by value would restart in each copy, and an atomic cannot be copied at all.
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    on(method, path, [replies = std::move(replies), next](const httplib::Request&, httplib::Response& res) {
        // With three replies, successive requests use indexes 0, 1, 2, 2 and so on. The list must
        // hold at least one reply.
        const std::size_t i = std::min(next->fetch_add(1), replies.size() - 1);
        const Reply& r = replies[i];
        res.status = r.status;
        for (const auto& [name, value] : r.headers) {
            res.set_header(name, value);
        }
        // An empty body with another status is sent without a Content-Type, while an empty 200
        // still carries one.
        if (!r.body.empty() || r.status == 200) {
            res.set_content(r.body, r.content_type);
        }
        if (t_connection != nullptr) {
            t_connection->reason = r.reason;
        }
    });
}

// Each stalled request occupies a server thread until the destructor runs; the 503 only completes
// the handler at that point.
void TestServer::stall(const std::string& method, const std::string& path) {
    on(method, path, [this](const httplib::Request&, httplib::Response& res) {
        wait_until_stopped();
        res.status = 503;
    });
}

void TestServer::redirect(const std::string& method, const std::string& path, const std::string& location,
                          int status) {
    on(method, path, [location, status](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(location, status);
    });
}

void TestServer::record(const httplib::Request& req) {
    RecordedRequest r;
    r.method = req.method;
    // Splits the raw target at the first "?": "/a?x=1?y" gives path "/a" and query "x=1?y".
    // Percent escapes stay as the client sent them.
    const auto q = req.target.find('?');
    r.path = req.target.substr(0, q);
    r.query = q == std::string::npos ? "" : req.target.substr(q + 1);
    if (t_connection != nullptr) {
        // Taken from the raw bytes because httplib's header map does not keep the order of
        // differently named headers.
        r.headers = header_lines(t_connection->raw, r.request_line);
    }
    r.body = req.body;
    const auto te = r.header("Transfer-Encoding");
    r.chunked = te && iequals(*te, "chunked");
    {
        std::lock_guard lock(lock_);
        requests_.push_back(std::move(r));
    }
    changed_.notify_all();
}

void TestServer::dispatch(const httplib::Request& req, httplib::Response& res) {
    if (t_connection != nullptr) {
        // The request object is ours (made by process_request), only lent as const.
        auto& headers = const_cast<httplib::Request&>(req).headers;
        for (const auto& type : t_connection->content_types) {
            headers.emplace("Content-Type", type);
        }
    }
    // Recording comes before the lookup, so requests that end in 404 are kept too. A waiter may
    // therefore wake before the response has been sent.
    record(req);
    Handler handler;
    {
        std::lock_guard lock(lock_);
        const std::string method = req.method == "HEAD" ? "GET" : req.method;
        const std::string path = req.target.substr(0, req.target.find('?'));
        if (const auto it = handlers_.find({method, path}); it != handlers_.end()) {
            // Copied so it can run after the lock is released. A handler may block for long or
            // call wait_until_stopped(), which takes the same non-recursive mutex and would
            // deadlock.
            handler = it->second;
        }
    }
    if (!handler) {
        res.status = 404;
        res.set_content("not found", "text/plain");
        return;
    }
    handler(req, res);
}

// Returns a copy, since server threads may append to the vector as soon as the lock is released.
std::vector<RecordedRequest> TestServer::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

std::vector<RecordedRequest> TestServer::requests(std::string_view path) const {
    std::vector<RecordedRequest> out;
    std::lock_guard lock(lock_);
    for (const auto& r : requests_) {
        if (r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

bool TestServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(lock_);
    // Counts requests to all paths, including those without a handler, since the server was
    // created.
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void TestServer::wait_until_stopped() const {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return stopping_; });
}

}  // namespace qor::test
