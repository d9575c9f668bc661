#include "net/http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "net/device_api.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace qor::net {
namespace {

using test::Reply;
using test::ServerKind;
using test::TestServer;
using namespace std::chrono_literals;

HttpAgent agent(std::chrono::seconds io_timeout = 30s) {
    AgentSettings settings;
    settings.io_timeout = io_timeout;
    return HttpAgent(settings);
}

Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HttpAgentSend, GetSendsOnlyTheCallersHeadersInOrderAndReturnsTheReply) {
    TestServer server;
    server.reply("GET", "/api/x", Reply{200, "hello", "text/plain", {{"X-Extra", "1"}}});
    const auto reply = agent().send(Request{"GET",
                                            server.url("api/x?a=1&b=%20"),
                                            {{"Authorization", "Bearer t k"}, {"Morvane-Device-ID", "dev"}}});
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->reason, "OK");
    EXPECT_EQ(reply->url, server.url("api/x?a=1&b=%20"));
    EXPECT_EQ(reply->body, "hello");
    EXPECT_EQ(reply->header("x-extra"), "1");
    EXPECT_EQ(reply->describe(),
              "Response[status: 200, status_text: OK, url: " + server.url("api/x?a=1&b=%20") + "]");

    const auto recorded = server.requests();
    ASSERT_EQ(recorded.size(), 1u);
    const auto& r = recorded[0];
    EXPECT_EQ(r.request_line, "GET /api/x?a=1&b=%20 HTTP/1.1");
    EXPECT_EQ(r.header("User-Agent"), "qor-1.5.0");
    EXPECT_EQ(r.header("Authorization"), "Bearer t k");
    EXPECT_EQ(r.header("Morvane-Device-ID"), "dev");
    EXPECT_FALSE(r.header("Content-Type"));
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_FALSE(r.header("Proxy-Connection"));
    const auto names = r.header_names();
    const auto auth = std::find(names.begin(), names.end(), "Authorization");
    ASSERT_NE(auth, names.end());
    ASSERT_NE(auth + 1, names.end());
    EXPECT_EQ(*(auth + 1), "Morvane-Device-ID");
}

TEST(HttpAgentSend, PostSendsBytesWithoutExpectContinue) {
    TestServer server;
    server.reply("POST", "/up", Reply{202, ""});
    Request request{"POST", server.url("up"), {{"Content-Type", "application/octet-stream"}}};
    request.body = std::string(2 << 20, 'x') + "&\xff";
    const auto reply = agent().send(request);
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->status, 202);
    const auto r = server.requests("/up").at(0);
    EXPECT_EQ(r.request_line, "POST /up HTTP/1.1");
    EXPECT_EQ(r.body, request.body);
    EXPECT_FALSE(r.chunked);
    EXPECT_FALSE(r.header("Expect"));
    EXPECT_EQ(r.header("Content-Type"), "application/octet-stream");
}

TEST(HttpAgentSend, PostWithoutContentTypeSendsNone) {
    TestServer server;
    server.reply("POST", "/up", Reply{200, ""});
    Request request{"POST", server.url("up"), {}};
    request.body = "a=b";
    ASSERT_TRUE(agent().send(request));
    EXPECT_FALSE(server.requests("/up").at(0).header("Content-Type"));
}

TEST(HttpAgentSend, StreamedPostIsChunked) {
    TestServer server;
    server.reply("POST", "/meta", Reply{200, ""});
    Request request{"POST", server.url("meta"), {{"Content-Type", "text/plain"}}};
    int calls = 0;
    request.body_reader = [&calls](char* buffer, std::size_t size) -> Result<std::size_t> {
        if (calls == 3) {
            return std::size_t{0};
        }
        ++calls;
        const std::string piece = "part" + std::to_string(calls) + ";";
        EXPECT_GE(size, piece.size());
        std::copy(piece.begin(), piece.end(), buffer);
        return piece.size();
    };
    const auto reply = agent().send(request);
    ASSERT_TRUE(reply) << reply.error().debug();
    const auto r = server.requests("/meta").at(0);
    EXPECT_TRUE(r.chunked);
    EXPECT_EQ(r.body, "part1;part2;part3;");
    EXPECT_FALSE(r.header("Content-Length"));
}

TEST(HttpAgentSend, StreamedBodyErrorIsATransportError) {
    TestServer server;
    server.reply("POST", "/meta", Reply{200, ""});
    Request request{"POST", server.url("meta"), {}};
    request.body_reader = [](char*, std::size_t) -> Result<std::size_t> { return fail("disk gone"); };
    const auto reply = agent().send(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_NE(reply.error().message().find("disk gone"), std::string::npos) << reply.error().message();
}

// The hook runs with the connection up, before the request: it can hold
// the request back, and then nothing reaches the server.
TEST(HttpAgentSend, BeforeSendRunsBeforeTheRequestAndCanStopIt) {
    TestServer server;
    server.reply("GET", "/f", Reply{200, "body"});
    int calls = 0;
    Request request = get(server.url("f"));
    request.before_send = [&] {
        ++calls;
        return server.requests().empty();
    };
    const auto reply = agent().send(request);
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->body, "body");
    EXPECT_EQ(calls, 1);

    request.before_send = [] { return false; };
    const auto held = agent().send(request);
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(held.error().details, "the sender stopped the request before it went out");
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST(HttpAgentSend, HeadHasNoBody) {
    TestServer server;
    server.reply("GET", "/f", Reply{200, std::string(1234, 'z')});
    const auto reply = agent().send(Request{"HEAD", server.url("f"), {}});
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->header("Content-Length"), "1234");
    EXPECT_EQ(reply->body, "");
    EXPECT_EQ(server.requests().at(0).method, "HEAD");
}

TEST(HttpAgentSend, StatusFromFourHundredIsAStatusErrorWithTheServersReason) {
    TestServer server;
    server.reply("GET", "/gone", Reply{404, "nope"});
    server.reply("GET", "/busy", Reply{503, "", "text/plain", {}, "Come Back Later"});
    server.reply("GET", "/teapot", Reply{399, "", "text/plain", {}, "Odd But Fine"});

    const auto gone = agent().send(get(server.url("gone")));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, HttpError::Kind::Status);
    EXPECT_EQ(gone.error().response->body, "nope");
    EXPECT_EQ(gone.error().message(), server.url("gone") + ": status code 404");

    const auto busy = agent().send(get(server.url("busy")));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().debug(), "Status(503, Response[status: 503, status_text: Come Back Later, url: " +
                                        server.url("busy") + "])");

    const auto odd = agent().send(get(server.url("teapot")));
    ASSERT_TRUE(odd) << odd.error().debug();
    EXPECT_EQ(odd->status, 399);
    EXPECT_EQ(odd->reason, "Odd But Fine");
}

TEST(HttpAgentSend, TransportErrorsRenderWithUrlAndCause) {
    // Nothing listens on port 1 of the loopback.
    const auto reply = agent().send(get("https://127.0.0.1:1/x"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_TRUE(reply.error().message().starts_with("https://127.0.0.1:1/x: ")) << reply.error().message();
    EXPECT_EQ(reply.error().debug(), "Transport(" + reply.error().message() + ")");
    EXPECT_EQ(reply.error().to_error().message(), reply.error().message());
}

TEST(HttpAgentHttpsOnly, PlainHttpUrlIsRefusedWithoutContactingTheServer) {
    TestServer plain(ServerKind::PlainHttp);
    plain.reply("GET", "/x", Reply{200, "secret"});
    const auto reply = agent().send(get(plain.url("x")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpAgentHttpsOnly, RedirectToHttpIsRefusedBeforeAnythingIsSentThere) {
    TestServer plain(ServerKind::PlainHttp);
    plain.reply("GET", "/x", Reply{200, "secret"});
    TestServer server;
    server.redirect("GET", "/start", plain.url("x"));
    const auto reply = agent().send(get(server.url("start")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(plain.requests().empty());
}

TEST(HttpAgentRedirects, FollowsFiveAndRefusesTheSixth) {
    TestServer server;
    for (int i = 0; i < 6; ++i) {
        server.redirect("GET", "/r" + std::to_string(i), server.url("r" + std::to_string(i + 1)),
                        301 + (i % 2));
    }
    server.reply("GET", "/r6", Reply{200, "end", "text/plain", {}, "Arrived"});

    const auto five = agent().send(get(server.url("r1")));
    ASSERT_TRUE(five) << five.error().debug();
    EXPECT_EQ(five->body, "end");
    EXPECT_EQ(five->reason, "Arrived");
    EXPECT_EQ(five->url, server.url("r6"));

    const auto six = agent().send(get(server.url("r0")));
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error().kind, HttpError::Kind::Transport);
}

TEST(HttpAgentRedirects, LoopFailsAsTransportError) {
    TestServer server;
    server.redirect("GET", "/loop", server.url("loop"));
    const auto reply = agent().send(get(server.url("loop")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(server.requests().size(), 6u);
}

struct TlsCase {
    ServerKind kind;
    const char* name;
    const char* reason;  // part of the client's error
};

void PrintTo(const TlsCase& c, std::ostream* os) {
    *os << c.name;
}

class HttpAgentTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(HttpAgentTls, UntrustedCertificateIsRefused) {
    TestServer server(GetParam().kind);
    server.reply("GET", "/x", Reply{200, "secret"});
    const auto reply = agent().send(get(server.url("x")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_NE(reply.error().message().find(GetParam().reason), std::string::npos) << reply.error().message();
    EXPECT_TRUE(server.requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, HttpAgentTls,
                         ::testing::Values(TlsCase{ServerKind::UnknownCa, "UnknownCa",
                                                   "unable to get local issuer"},
                                           TlsCase{ServerKind::Expired, "Expired", "certificate has expired"},
                                           TlsCase{ServerKind::WrongHost, "WrongHost", "subject name"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpAgentTrust, TheSystemTrustStoreIsNotConsulted) {
    TestServer server(ServerKind::UnknownCa);
    server.reply("GET", "/x", Reply{200, "secret"});
    test::TempDir dir;
    const std::string bundle = dir.write("bundle.pem", server.certificate().certificate);
    const ScopedEnv file("SSL_CERT_FILE", bundle);
    const ScopedEnv path("SSL_CERT_DIR", dir.path());
    const ScopedEnv curl_bundle("CURL_CA_BUNDLE", bundle);
    const auto reply = agent().send(get(server.url("x")));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpAgentProxy, ProxyVariablesAreIgnored) {
    TestServer server;
    server.reply("GET", "/x", Reply{200, "direct"});
    const ScopedEnv a("https_proxy", "http://127.0.0.1:1");
    const ScopedEnv b("HTTPS_PROXY", "http://127.0.0.1:1");
    const ScopedEnv c("ALL_PROXY", "http://127.0.0.1:1");
    const ScopedEnv d("all_proxy", "http://127.0.0.1:1");
    const ScopedEnv e("no_proxy", "");
    const auto reply = agent().send(get(server.url("x")));
    ASSERT_TRUE(reply) << reply.error().debug();
    EXPECT_EQ(reply->body, "direct");
}

TEST(HttpAgentTimeout, StalledServerFailsAfterTheNetworkTimeoutOfTheDeviceApiClient) {
    TestServer server;
    server.stall("GET", "/slow");
    const DeviceApi api(server.base_url(), 1s, {"dev", "tok"});
    const auto start = std::chrono::steady_clock::now();
    const auto reply = api.with_credentials({}).agent().send(get(server.url("slow")));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 4s);
    EXPECT_EQ(server.requests("/slow").size(), 1u);
}

TEST(HttpAgentTimeout, ReplyThatStallsInItsBodyFailsWithinTheNetworkTimeout) {
    TestServer server;
    server.on("GET", "/part", [&server](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1000, "text/plain",
                                 [&server](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     sink.write("first part of the body", 22);
                                     server.wait_until_stopped();
                                     return false;
                                 });
    });
    const auto start = std::chrono::steady_clock::now();
    const auto reply = agent(2s).send(get(server.url("part")));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(reply.error().message(), server.url("part") +
                                           ": Timeout was reached: Operation too slow. Less than 1 bytes/sec "
                                           "transferred the last 2 seconds");
    EXPECT_GE(elapsed, 2s);
    EXPECT_LT(elapsed, 3s);
}

TEST(HttpAgentTimeout, StalledTlsHandshakeFailsWithinTheNetworkTimeout) {
    // The kernel completes the TCP connection from the listen queue; nobody
    // ever answers the TLS hello.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto reply = agent(1s).send(get("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ::close(listener);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_LT(elapsed, 4s);
}

TEST(HttpAgentTimeout, TricklingReplyFailsAtItsDeadline) {
    TestServer server;
    server.on("GET", "/trickle", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(200, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(300ms);
            return sink.write("x", 1);
        });
    });
    const auto start = std::chrono::steady_clock::now();
    const auto reply = agent(1s).send(get(server.url("trickle")));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(reply);
    // 2 x 1 s, plus 200 bytes at the minimum rate.
    EXPECT_EQ(reply.error().message(), server.url("trickle") +
                                           ": Timeout was reached: the exchange did not end within its "
                                           "deadline of 3 seconds");
    EXPECT_GE(elapsed, 3s);
    EXPECT_LT(elapsed, 5s);
}

TEST(ExchangeDeadline, GrowsWithTheSizeAtTheMinimumRate) {
    EXPECT_EQ(exchange_deadline(30s, 0), 60s);
    EXPECT_EQ(exchange_deadline(30s, 1), 61s);
    EXPECT_EQ(exchange_deadline(1s, kMaxTextBody), 2s + 2560s);
}

TEST(HttpAgentLimits, BodiesNobodyReadsAreNotKept) {
    TestServer server;
    server.reply("POST", "/ok", Reply{200, std::string(1 << 20, 'o')});
    server.reply("POST", "/bad", Reply{500, std::string(1 << 20, 'e')});
    Request request = get(server.url("ok"));
    request.method = "POST";
    request.body_unused = true;
    const auto ok = agent().send(request);
    ASSERT_TRUE(ok) << ok.error().debug();
    EXPECT_TRUE(ok->body.empty());
    request.url = server.url("bad");
    const auto bad = agent().send(request);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, HttpError::Kind::Status);
    EXPECT_EQ(bad.error().response->body, std::string(65536, 'e'));
}

TEST(HttpAgentLimits, MaxBodyIsEnforcedWhileReceiving) {
    TestServer server;
    server.reply("GET", "/big", Reply{200, std::string(5000, 'b')});
    Request request = get(server.url("big"));
    request.max_body = 4999;
    const auto too_big = agent().send(request);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().kind, HttpError::Kind::Transport);
    EXPECT_EQ(too_big.error().message(), server.url("big") + ": response body is larger than 4999 bytes");
    request.max_body = 5000;
    EXPECT_TRUE(agent().send(request));
}

TEST(HttpAgentLimits, SinkTakesSuccessBodiesWhileErrorBodiesStayBounded) {
    TestServer server;
    server.reply("GET", "/ok", Reply{206, "streamed"});
    server.reply("GET", "/gone", Reply{404, "not here"});
    server.reply("GET", "/huge-error", Reply{500, std::string(kMaxTextBody + 1, 'e')});
    std::string received;
    Request request = get(server.url("ok"));
    request.body_sink = [&received](std::string_view piece) {
        received.append(piece);
        return true;
    };
    const auto ok = agent().send(request);
    ASSERT_TRUE(ok);
    EXPECT_EQ(received, "streamed");
    EXPECT_TRUE(ok->body.empty());

    request.url = server.url("gone");
    const auto gone = agent().send(request);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, HttpError::Kind::Status);
    EXPECT_EQ(gone.error().response->body, "not here");
    EXPECT_EQ(received, "streamed");

    request.url = server.url("huge-error");
    const auto huge = agent().send(request);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().message(),
              server.url("huge-error") + ": response body is larger than 10485760 bytes");

    request.url = server.url("ok");
    request.body_sink = [](std::string_view) { return false; };
    const auto stopped = agent().send(request);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(),
              server.url("ok") + ": the receiver of the response body stopped the transfer");
}

TEST(ReadText, AcceptsUtf8UpToTenMebibytes) {
    Response r;
    r.body = std::string(kMaxTextBody - 2, 'a') + "\xc3\xa9";
    const auto text = read_text(r);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->size(), kMaxTextBody);
    EXPECT_TRUE(r.body.empty()) << "the body is moved out, not copied";

    r.body = std::string(kMaxTextBody, 'a') + "a";
    ASSERT_FALSE(read_text(r));
    EXPECT_EQ(read_text(r).error().message(), "response body is larger than 10485760 bytes");

    r.body = "ok\xc3";
    ASSERT_FALSE(read_text(r));
    EXPECT_EQ(read_text(r).error().message(), "response body is not valid UTF-8");
}

}  // namespace
}  // namespace qor::net
