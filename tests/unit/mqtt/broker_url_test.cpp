#include "mqtt/broker_url.hpp"

#include <gtest/gtest.h>

namespace qor::mqtt {
namespace {

struct UrlCase {
    const char* url;
    const char* scheme;
    const char* host;
    int port;
    const char* client_id;
};

TEST(BrokerUrl, SchemesHostsPortsAndClientId) {
    const UrlCase cases[] = {
        {"mqtts://broker.example?client_id=dev-1", "mqtts", "broker.example", 8883, "dev-1"},
        {"ssl://broker.example?client_id=dev-1", "ssl", "broker.example", 8883, "dev-1"},
        {"mqtt://broker.example?client_id=dev-1", "mqtt", "broker.example", 1883, "dev-1"},
        {"tcp://10.0.0.7?client_id=dev-1", "tcp", "10.0.0.7", 1883, "dev-1"},
        {"mqtt://broker.example:1884?client_id=dev-1", "mqtt", "broker.example", 1884, "dev-1"},
        {"mqtts://broker.example:1883?client_id=dev-1", "mqtts", "broker.example", 1883, "dev-1"},
        {"MQTTS://broker.example/?client_id=dev-1", "mqtts", "broker.example", 8883, "dev-1"},
        {"mqtts://[::1]:9000?client_id=dev-1", "mqtts", "::1", 9000, "dev-1"},
        {"mqtts://broker.example?client_id=a%20b+c", "mqtts", "broker.example", 8883, "a b c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto broker = parse_broker_url(c.url);
        ASSERT_TRUE(broker) << broker.error().report();
        EXPECT_EQ(broker->scheme, c.scheme);
        EXPECT_EQ(broker->host, c.host);
        EXPECT_EQ(broker->port, c.port);
        EXPECT_EQ(broker->client_id, c.client_id);
    }
}

TEST(BrokerUrl, Refusals) {
    const std::pair<const char*, const char*> cases[] = {
        {"ws://broker.example?client_id=d", "unsupported scheme `ws`"},
        {"https://broker.example?client_id=d", "unsupported scheme `https`"},
        {"broker.example:8883?client_id=d", "unsupported scheme `broker.example`"},
        {"broker.example?client_id=d", "relative URL without a base"},
        {"mqtts://broker.example:99999?client_id=d", "invalid port number"},
        {"mqtts://?client_id=d", "missing host"},
        {"mqtts://broker.example?client_id=", "missing client_id"},
        // A configured query swallows the appended client id.
        {"mqtts://broker.example?keep=1?client_id=d", "unknown option `keep`"},
    };
    for (const auto& [url, message] : cases) {
        SCOPED_TRACE(url);
        const auto broker = parse_broker_url(url);
        ASSERT_FALSE(broker);
        EXPECT_EQ(broker.error().message(), message);
    }
}

}  // namespace
}  // namespace qor::mqtt
