// Connections and TLS sessions kept between exchanges, counted in the access
// log of a real nginx on loopback that keeps its connections alive.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http.hpp"
#include "support/noise.hpp"
#include "support/web_server.hpp"

namespace qor::net {
namespace {

using test::ServerKind;
using test::WebServer;
using test::WebServerKind;

const std::string kContent = test::noise(300'000, 4);

HttpAgent agent(ConnectionPool* pool) {
    AgentSettings settings;
    settings.pool = pool;
    return HttpAgent(settings);
}

Request request(const std::string& method, std::string url, std::optional<std::string> range = std::nullopt) {
    Request r;
    r.method = method;
    r.url = std::move(url);
    if (range) {
        r.headers.push_back({"Range", "bytes=" + *range});
    }
    return r;
}

class ConnectionPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.put("a.bin", kContent);
        server_.put("b.bin", "b");
    }

    // What a download asks for: its size, the probe, two ranges, the next file.
    [[nodiscard]] std::vector<Request> download() const {
        return {request("HEAD", server_.url("a.bin")), request("GET", server_.url("a.bin"), "0-4"),
                request("GET", server_.url("a.bin"), "0-199999"),
                request("GET", server_.url("a.bin"), "200000-399999"), request("GET", server_.url("b.bin"))};
    }

    WebServer server_{WebServerKind::Nginx};
};

TEST_F(ConnectionPoolTest, OneConnectionCarriesEveryExchangeThatEndsWell) {
    ConnectionPool pool;
    for (const Request& r : download()) {
        const auto reply = agent(&pool).send(r);
        ASSERT_TRUE(reply) << reply.error().debug();
    }
    ASSERT_TRUE(server_.wait_for(5));
    EXPECT_EQ(server_.connections(), 1u);
    EXPECT_FALSE(server_.log()[0].resumed);
    EXPECT_EQ(server_.requests("/a.bin"),
              (std::vector<std::string>{"HEAD -", "GET bytes=0-4", "GET bytes=0-199999",
                                        "GET bytes=200000-399999"}));

    // Without a pool, as before: a connection and a full handshake each.
    for (const Request& r : download()) {
        ASSERT_TRUE(agent(nullptr).send(r));
    }
    ASSERT_TRUE(server_.wait_for(10));
    EXPECT_EQ(server_.connections(), 6u);
    for (std::size_t i = 5; i < 10; ++i) {
        EXPECT_FALSE(server_.log()[i].resumed);
    }
}

TEST_F(ConnectionPoolTest, AnExchangeThatFailsClosesItsConnectionAndTheSessionResumes) {
    struct Case {
        const char* what;
        Request request;
    };
    Request stopped = request("GET", server_.url("a.bin"));
    stopped.body_sink = [](std::string_view) { return false; };
    Request too_long = request("GET", server_.url("a.bin"));
    too_long.max_body = 1000;
    Request post = request("POST", server_.url("b.bin"));  // nginx refuses it: 405
    const std::vector<Case> cases = {
        {"status error", request("GET", server_.url("missing"))},
        {"receiver stopped", stopped},
        {"reply longer than allowed", too_long},
        {"status error after a POST", post},
    };
    std::size_t logged = 0;
    for (const Case& c : cases) {
        ConnectionPool pool;
        ASSERT_TRUE(agent(&pool).send(request("GET", server_.url("b.bin")))) << c.what;
        ASSERT_FALSE(agent(&pool).send(c.request)) << c.what;
        ASSERT_TRUE(agent(&pool).send(request("GET", server_.url("b.bin")))) << c.what;
        ASSERT_TRUE(server_.wait_for(logged + 3)) << c.what;
        const std::vector<test::Access> all = server_.log();
        const std::vector<test::Access> log(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end());
        logged += 3;
        // A POST always has a new connection; other requests take the kept one.
        EXPECT_EQ(log[1].connection == log[0].connection, c.request.method != "POST") << c.what;
        EXPECT_NE(log[2].connection, log[1].connection) << c.what;
        EXPECT_TRUE(log[2].resumed) << c.what;
    }
}

TEST_F(ConnectionPoolTest, AnotherThreadMakesItsOwnConnections) {
    ConnectionPool pool;
    ASSERT_TRUE(agent(&pool).send(request("GET", server_.url("b.bin"))));
    std::thread other([&] {
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(agent(&pool).send(request("GET", server_.url("b.bin"))));
        }
    });
    other.join();
    ASSERT_TRUE(agent(&pool).send(request("GET", server_.url("b.bin"))));
    ASSERT_TRUE(server_.wait_for(4));
    const auto log = server_.log();
    EXPECT_EQ(server_.connections(), 3u);
    EXPECT_EQ(log[3].connection, log[0].connection);
}

struct ChangedCertificate {
    ServerKind kind;
    const char* reason;  // part of the client's error
};

class ConnectionPoolCertificateTest : public ::testing::TestWithParam<ChangedCertificate> {};

// The kept TLS session does not stand in for the check of the certificate
// that a new server on the same address presents.
TEST_P(ConnectionPoolCertificateTest, ChangedCertificateIsRefusedThoughASessionWasKept) {
    ConnectionPool pool;
    int port = 0;
    {
        WebServer trusted(WebServerKind::Nginx);
        trusted.put("b.bin", "b");
        port = trusted.port();
        ASSERT_TRUE(agent(&pool).send(request("GET", trusted.url("b.bin"))));
        ASSERT_FALSE(agent(&pool).send(request("GET", trusted.url("missing"))));
        ASSERT_TRUE(agent(&pool).send(request("GET", trusted.url("b.bin"))));
        ASSERT_TRUE(trusted.wait_for(3));
        ASSERT_TRUE(trusted.log()[2].resumed) << "the pool keeps the session";
    }
    WebServer changed(WebServerKind::Nginx, test::make_certificate(GetParam().kind), port);
    changed.put("b.bin", "b");
    const auto reply = agent(&pool).send(request("GET", changed.url("b.bin")));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, HttpError::Kind::Transport);
    EXPECT_NE(reply.error().message().find(GetParam().reason), std::string::npos) << reply.error().message();
    EXPECT_TRUE(changed.log().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConnectionPoolCertificateTest,
                         ::testing::Values(ChangedCertificate{ServerKind::UnknownCa,
                                                              "unable to get local issuer"},
                                           ChangedCertificate{ServerKind::WrongHost, "subject name"}));

}  // namespace
}  // namespace qor::net
