#include "net/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "core/c_deleter.hpp"
#include "core/text.hpp"

namespace qor::net {

// Generated at build time from the Mozilla roots plus QOR_EXTRA_CA_FILE.
extern const unsigned char kTrustStorePem[];
extern const std::size_t kTrustStorePemSize;

namespace {

// The program's short name and the project version from the build.
constexpr std::string_view kUserAgent = "qor-" QOR_VERSION;

using CurlEasy = std::unique_ptr<CURL, CDeleter<&curl_easy_cleanup>>;
using CurlShare = std::unique_ptr<CURLSH, CDeleter<&curl_share_cleanup>>;
using CurlList = std::unique_ptr<curl_slist, CDeleter<&curl_slist_free_all>>;
using X509StorePtr = std::unique_ptr<X509_STORE, CDeleter<&X509_STORE_free>>;
using X509Ptr = std::unique_ptr<X509, CDeleter<&X509_free>>;
using BioPtr = std::unique_ptr<BIO, CDeleter<&BIO_free>>;

bool iequals(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        const auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(x) == lower(y);
    });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

using Clock = std::chrono::steady_clock;

constexpr std::string_view kStoppingDetails = "the agent is stopping";

// What an error reply keeps of its body when the caller has no use for
// bodies: enough for a log line, never a peer-chosen amount of memory.
constexpr std::size_t kMaxUnusedErrorBody = 65536;

// Everything the callbacks of one exchange share.
struct Exchange {
    const Request* request = nullptr;
    CURL* curl = nullptr;
    std::chrono::seconds io_timeout{0};
    std::uint64_t expected_size = 0;
    Clock::time_point last_progress = Clock::now();
    Clock::time_point started = Clock::now();
    std::chrono::seconds connect_limit{0};
    bool connect_overdue = false;
    std::optional<Clock::time_point> connected_at;
    std::chrono::seconds deadline{0};
    bool overdue = false;
    curl_off_t received = -1;
    curl_off_t sent = -1;
    bool stalled = false;
    Response response;
    std::optional<std::size_t> body_limit_hit;  // the limit a too long reply crossed
    bool sink_stopped = false;
    std::stop_token stop;
    bool stopped = false;
    bool send_held = false;
    std::optional<Error> reader_error;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    add_header_line(ex.response, std::string_view(data, size * count));
    return size * count;
}

bool is_success(CURL* curl) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    const std::size_t n = size * count;
    if (ex.request->body_sink && is_success(ex.curl)) {
        if (!ex.request->body_sink(std::string_view(data, n))) {
            ex.sink_stopped = true;
            return 0;
        }
        return n;
    }
    if (ex.request->body_unused) {
        if (!is_success(ex.curl) && ex.response.body.size() < kMaxUnusedErrorBody) {
            ex.response.body.append(data, std::min(n, kMaxUnusedErrorBody - ex.response.body.size()));
        }
        return n;
    }
    const std::optional<std::size_t> limit =
        ex.request->body_sink ? std::optional<std::size_t>(kMaxTextBody) : ex.request->max_body;
    if (limit && ex.response.body.size() + n > *limit) {
        ex.body_limit_hit = limit;
        return 0;  // makes curl stop with a write error
    }
    ex.response.body.append(data, n);
    return n;
}

int on_before_send(void* user, char* /*conn_primary_ip*/, char* /*conn_local_ip*/, int /*conn_primary_port*/,
                   int /*conn_local_port*/) {
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.request->before_send()) {
        return CURL_PREREQFUNC_OK;
    }
    ex.send_held = true;
    return CURL_PREREQFUNC_ABORT;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto& ex = *static_cast<Exchange*>(user);
    auto n = ex.request->body_reader(buffer, size * count);
    if (!n) {
        ex.reader_error = std::move(n.error());
        return CURL_READFUNC_ABORT;
    }
    return std::min(*n, size * count);
}

bool still_connecting(CURL* curl) {
    curl_off_t pretransfer = 0;
    return curl_easy_getinfo(curl, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK && pretransfer == 0;
}

// A stated reply length narrows what the exchange may take, never widens it.
std::chrono::seconds deadline_of(const Exchange& ex, curl_off_t reply_total, curl_off_t sent) {
    std::uint64_t bytes = ex.expected_size;
    if (reply_total > 0) {
        bytes = std::min(bytes, static_cast<std::uint64_t>(reply_total) + static_cast<std::uint64_t>(sent));
    }
    return exchange_deadline(ex.io_timeout, bytes);
}

// The read and write time-out (fail once no byte has moved either way for
// `io_timeout`) and the exchange's deadline. libcurl calls this at least
// about once a second, also while idle, which also bounds how long a stop
// request waits. The connection phase has its own time-out.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
    auto& ex = *static_cast<Exchange*>(user);
    if (ex.stop.stop_requested()) {
        ex.stopped = true;
        return 1;
    }
    const auto now = Clock::now();
    if (still_connecting(ex.curl) && !ex.connected_at) {
        // The TLS handshake obeys `network_timeout` too when that is the
        // shorter (libcurl times TCP and TLS as one connection phase).
        if (now - ex.started >= ex.connect_limit) {
            ex.connect_overdue = true;
            return 1;
        }
        ex.received = dlnow;
        ex.sent = ulnow;
        ex.last_progress = now;
        return 0;
    }
    if (!ex.connected_at) {
        ex.connected_at = now;
    }
    ex.deadline = deadline_of(ex, dltotal, ulnow);
    if (now - *ex.connected_at >= ex.deadline) {
        ex.overdue = true;
        return 1;
    }
    if (dlnow != ex.received || ulnow != ex.sent) {
        ex.received = dlnow;
        ex.sent = ulnow;
        ex.last_progress = now;
        return 0;
    }
    if (now - ex.last_progress >= ex.io_timeout) {
        ex.stalled = true;
        return 1;
    }
    return 0;
}

// The embedded roots, parsed once: parsing them for every connection cost
// more CPU than the transfer itself.
X509StorePtr parse_trust_store() {
    X509StorePtr store(X509_STORE_new());
    BioPtr bio(BIO_new_mem_buf(kTrustStorePem, static_cast<int>(kTrustStorePemSize)));
    if (!store || !bio) {
        return store;
    }
    while (X509Ptr cert{PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)}) {
        // Connections on several threads share these certificates. OpenSSL
        // works out a certificate's extensions on first use and another
        // thread may read them unlocked meanwhile, so it is done here, while
        // only this thread sees them.
        (void)X509_check_purpose(cert.get(), -1, 0);
        X509_STORE_add_cert(store.get(), cert.get());
    }
    ERR_clear_error();  // the end of the text reads as "no start line"
    return store;
}

X509_STORE* trust_store() {
    static const X509StorePtr store = parse_trust_store();
    return store.get();
}

CURLcode on_ssl_context(CURL* /*curl*/, void* ssl_ctx, void* /*user*/) {
    X509_STORE* store = trust_store();
    if (store == nullptr) {
        return CURLE_SSL_CACERT_BADFILE;
    }
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
    return CURLE_OK;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_header(const Request& request, std::string_view name) {
    return std::ranges::any_of(request.headers, [name](const Header& h) { return iequals(h.name, name); });
}

CurlList header_list(const Request& request) {
    curl_slist* list = nullptr;
    const auto add = [&list](const std::string& line) {
        if (auto* next = curl_slist_append(list, line.c_str())) {
            list = next;
        }
    };
    for (const auto& h : request.headers) {
        add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    add("Expect:");
    if (request.method == "POST") {
        // Only the caller decides the content type and framing.
        if (!has_header(request, "Content-Type")) {
            add("Content-Type:");
        }
        if (request.body_reader && !has_header(request, "Transfer-Encoding")) {
            add("Transfer-Encoding: chunked");
        }
    }
    return CurlList(list);
}

// `reuse`: the connection may come from the pool and go back to it;
// `fresh`: a new connection all the same.
void apply_settings(CURL* curl, const AgentSettings& settings, bool reuse, bool fresh) {
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings.connect_timeout.count()));
    // The read and write time-out and the deadline are on_progress:
    // libcurl's low-speed check averages over its window and fires up to
    // four times too late.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 0L);
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, reuse ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, reuse && !fresh ? 0L : 1L);

    // Only the built-in roots: no system file or directory.
    curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_context);
}

void apply_request(CURL* curl, const Request& request, Exchange& ex, curl_slist* headers) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ex);
    if (request.before_send) {
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &on_before_send);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &ex);
    }
    if (request.method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        if (request.body_reader) {
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, &on_read);
            curl_easy_setopt(curl, CURLOPT_READDATA, &ex);
        } else {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
}

std::string transport_details(CURLcode code, const char* error_buffer, const Exchange& ex) {
    if (ex.body_limit_hit) {
        return fmt::format("response body is larger than {} bytes", *ex.body_limit_hit);
    }
    if (ex.sink_stopped) {
        return "the receiver of the response body stopped the transfer";
    }
    if (ex.stopped) {
        return std::string(kStoppingDetails);
    }
    if (ex.send_held) {
        return "the sender stopped the request before it went out";
    }
    if (ex.reader_error) {
        return fmt::format("reading the request body failed: {}", ex.reader_error->message());
    }
    if (ex.connect_overdue) {
        return fmt::format("{}: the connection was not up within {} seconds",
                           curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), ex.connect_limit.count());
    }
    if (ex.overdue) {
        return fmt::format("{}: the exchange did not end within its deadline of {} seconds",
                           curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), ex.deadline.count());
    }
    if (ex.stalled) {
        // Worded as libcurl words its own low-speed time-out.
        return fmt::format("{}: Operation too slow. Less than 1 bytes/sec transferred the last {} seconds",
                           curl_easy_strerror(CURLE_OPERATION_TIMEDOUT), ex.io_timeout.count());
    }
    std::string details = curl_easy_strerror(code);
    if (error_buffer[0] != '\0') {
        details += fmt::format(": {}", trim(error_buffer));
    }
    return details;
}

std::string effective_url(CURL* curl, const std::string& fallback) {
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
        return url;
    }
    return fallback;
}

std::uint64_t expected_size(const Request& request) {
    if (request.expected_size) {
        return *request.expected_size;
    }
    return request.body.size() + (request.max_body ? *request.max_body : kSmallExchange);
}

}  // namespace

struct ConnectionPool::Kept {
    std::thread::id owner = std::this_thread::get_id();
    // TLS sessions outlive a handle, so a new connection after a failed
    // exchange still resumes its session. Declared first: the handle that
    // uses it must go before it does.
    CurlShare sessions;
    // The handle whose connection cache holds the kept connection; empty
    // when the last exchange did not end well.
    CurlEasy handle;
};

ConnectionPool::ConnectionPool() : kept_(std::make_unique<Kept>()) {
    global_init();
    kept_->sessions.reset(curl_share_init());
    if (kept_->sessions) {
        curl_share_setopt(kept_->sessions.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

ConnectionPool::~ConnectionPool() = default;

namespace {

// The pool an exchange on this thread may use; none on any other thread.
ConnectionPool::Kept* usable(ConnectionPool::Kept* kept) {
    return kept != nullptr && kept->owner == std::this_thread::get_id() ? kept : nullptr;
}

// The pool's handle with its connection, or a new one.
CurlEasy take_handle(ConnectionPool::Kept* kept) {
    if (kept != nullptr && kept->handle) {
        return std::move(kept->handle);
    }
    CurlEasy curl(curl_easy_init());
    if (curl && kept != nullptr && kept->sessions) {
        curl_easy_setopt(curl.get(), CURLOPT_SHARE, kept->sessions.get());
    }
    return curl;
}

// A reset forgets the exchange's callbacks and buffers, and keeps the
// connection and the share.
void keep_handle(ConnectionPool::Kept& kept, CurlEasy curl) {
    curl_easy_reset(curl.get());
    kept.handle = std::move(curl);
}

}  // namespace

std::chrono::seconds exchange_deadline(std::chrono::seconds io_timeout, std::uint64_t bytes) {
    const auto transfer =
        static_cast<std::chrono::seconds::rep>((bytes + kMinTransferRate - 1) / kMinTransferRate);
    return 2 * io_timeout + std::chrono::seconds(transfer);
}

// Every response of a redirect chain starts with a status line; only the
// last one's reason and headers are kept.
void add_header_line(Response& response, std::string_view line) {
    if (line.starts_with("HTTP/")) {
        response.headers.clear();
        response.reason.clear();
        const auto first_space = line.find(' ');
        if (first_space != std::string_view::npos) {
            const auto second_space = line.find(' ', first_space + 1);
            if (second_space != std::string_view::npos) {
                response.reason = std::string(trim(line.substr(second_space + 1)));
            }
        }
        return;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        response.headers.push_back(
            Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    }
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) {
            return h.value;
        }
    }
    return std::nullopt;
}

std::string Response::describe() const {
    return fmt::format("Response[status: {}, status_text: {}, url: {}]", status, reason, url);
}

std::string HttpError::debug() const {
    if (kind == Kind::Status && response) {
        return fmt::format("Status({}, {})", response->status, response->describe());
    }
    return fmt::format("Transport({})", message());
}

std::string HttpError::message() const {
    if (kind == Kind::Status && response) {
        return fmt::format("{}: status code {}", url, response->status);
    }
    return fmt::format("{}: {}", url, details);
}

HttpResult<Response> HttpAgent::send(const Request& request) const {
    global_init();
    ConnectionPool::Kept* const pool =
        usable(settings_.pool != nullptr ? settings_.pool->kept_.get() : nullptr);
    // Dropped, with its connection, unless the exchange ends well.
    CurlEasy curl = take_handle(pool);
    if (!curl) {
        return std::unexpected(
            HttpError{HttpError::Kind::Transport, request.url, "cannot create an HTTP handle", {}});
    }
    if (settings_.stop.stop_requested()) {
        return std::unexpected(
            HttpError{HttpError::Kind::Transport, request.url, std::string(kStoppingDetails), {}});
    }
    Exchange ex;
    ex.stop = settings_.stop;
    ex.request = &request;
    ex.curl = curl.get();
    ex.io_timeout = settings_.io_timeout;
    ex.expected_size = expected_size(request);
    ex.connect_limit = std::min(settings_.connect_timeout, settings_.io_timeout);
    const CurlList headers = header_list(request);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_buffer);
    apply_settings(curl.get(), settings_, pool != nullptr, request.method == "POST");
    apply_request(curl.get(), request, ex, headers.get());

    const CURLcode code = curl_easy_perform(curl.get());
    const std::string url = effective_url(curl.get(), request.url);
    if (code != CURLE_OK) {
        return std::unexpected(
            HttpError{HttpError::Kind::Transport, url, transport_details(code, error_buffer, ex), {}});
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    ex.response.status = status;
    ex.response.url = url;
    if (status >= 400) {
        return std::unexpected(HttpError{HttpError::Kind::Status, url, {}, std::move(ex.response)});
    }
    if (pool != nullptr) {
        keep_handle(*pool, std::move(curl));
    }
    return std::move(ex.response);
}

Result<std::string> read_text(Response& response) {
    if (response.body.size() > kMaxTextBody) {
        return fail(fmt::format("response body is larger than {} bytes", kMaxTextBody));
    }
    if (!is_utf8(response.body)) {
        return fail("response body is not valid UTF-8");
    }
    return std::exchange(response.body, std::string());
}

}  // namespace qor::net
