// The MQTT client against a real mosquitto broker with a TLS listener that
// requires client certificates.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "config/config.hpp"
#include "config/persist.hpp"
#include "mqtt/client.hpp"
#include "mqtt/mqtt.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"
#include "support/pauses.hpp"

namespace qor::mqtt {
namespace {

using namespace std::chrono_literals;

class MqttConnection : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new test::TestPki("device-1"); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    void TearDown() override { connection_.reset(); }

    // A configuration naming `url` and a state holding the test device's
    // credentials.
    void configure(const std::optional<std::string>& url) {
        config_.mqtt_url = url;
        config_.mqtt_ca_cert_pem = pki_->ca_pem();
        state_.device_id = "device-1";
        state_.device_certificate_pem = pki_->client_cert_pem();
        state_.device_private_key_pem = pki_->client_key_pem();
    }

    // Starts MQTT with `pause` after each event and error; the connection
    // stops when the test ends.
    Result<void> start(std::chrono::milliseconds pause = 20ms) {
        pauses_.emplace(pause);
        auto started = start_mqtt(config_, state_, *pauses_);
        if (!started) {
            return std::unexpected(std::move(started.error()));
        }
        connection_ = std::move(*started);
        return {};
    }

    static std::string closed_port_url() {
        // A port nobody listens on: a broker is started and stopped on it.
        int port = 0;
        {
            test::MosquittoBroker broker(*pki_);
            port = broker.port();
        }
        return "mqtts://127.0.0.1:" + std::to_string(port);
    }

    static test::TestPki* pki_;
    test::LogCapture logs_;
    config::Config config_;
    config::Persist state_;
    std::optional<test::ShortPauses> pauses_;
    std::unique_ptr<Connection> connection_;
};

test::TestPki* MqttConnection::pki_ = nullptr;

TEST_F(MqttConnection, NotEnabledWithoutUrl) {
    configure(std::nullopt);
    ASSERT_TRUE(start());
    mqtt_publish(connection_.get(), "sysinfo", "ignored");
    const auto records = logs_.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, log::Level::Info);
    EXPECT_EQ(records[0].target, "qor::mqtt");
    EXPECT_EQ(records[0].message, "mqtt not enabled");
}

TEST_F(MqttConnection, StartUpErrorsComeBeforeAnyConnection) {
    configure("ws://127.0.0.1");
    auto started = start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().report(),
              "could not parse mqtt url\n\nCaused by:\n    unsupported scheme `ws`");
    ASSERT_EQ(logs_.records().size(), 1u);
    EXPECT_EQ(logs_.records()[0].message, "mqtt enabled, will report Morvane-Events");
}

TEST_F(MqttConnection, PublishReachesSubscriberOverTlsWithClientCertificate) {
    test::MosquittoBroker broker(*pki_);
    test::Subscriber subscriber(*pki_, broker, "sysinfo");
    configure(broker.url());
    ASSERT_TRUE(start());
    // Non-ASCII text and a NUL inside: the payload's bytes as they are.
    const std::string payload("{\"a\":\"\xC3\xA9\"}\0z", 12);
    mqtt_publish(connection_.get(), "sysinfo", payload);
    const auto message = subscriber.next_message(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, payload);
    // MQTT 3.1.1 (mosquitto logs it as p2), the device id as client id, clean session, keep-alive 30 s.
    EXPECT_TRUE(broker.wait_for_log("as device-1 (p2, c1, k30)", 2s)) << broker.log();
    EXPECT_TRUE(logs_.starting_with("mqtt error").empty());
}

TEST_F(MqttConnection, PlainSchemeStillUsesTlsAndPacketLimitHolds) {
    test::MosquittoBroker broker(*pki_);
    test::Subscriber subscriber(*pki_, broker, "sysinfo");
    configure("mqtt://127.0.0.1:" + std::to_string(broker.port()));
    ASSERT_TRUE(start());

    // "sysinfo" topic: 2 + 7 + 2 bytes of variable header, 3 bytes of length.
    const std::size_t at_limit = kMaxPacketSize - 1 - 3 - 2 - 7 - 2;
    ASSERT_EQ(publish_packet_size({"sysinfo", std::string(at_limit, 'a')}), kMaxPacketSize);
    mqtt_publish(connection_.get(), "sysinfo", std::string(at_limit + 1, 'b'));
    mqtt_publish(connection_.get(), "sysinfo", std::string(at_limit, 'a'));

    const auto message = subscriber.next_message(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->size(), at_limit);
    const auto errors = logs_.starting_with("mqtt error: ");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].level, log::Level::Error);
    EXPECT_EQ(errors[0].message,
              "mqtt error: outgoing packet of 512001 bytes exceeds the limit of 512000 bytes");
}

TEST_F(MqttConnection, BrokerDownDoesNotBlockStartUp) {
    configure(closed_port_url());
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    mqtt_publish(connection_.get(), "sysinfo", "queued while down");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    ASSERT_TRUE(logs_.wait_for("mqtt error: ", 3, 5s));
    for (const auto& r : logs_.starting_with("mqtt error: ")) {
        EXPECT_EQ(r.level, log::Level::Error);
        EXPECT_EQ(r.message, "mqtt error: Connection refused (os error 111)");
    }
}

TEST_F(MqttConnection, ReconnectsAfterTheBrokerWentAway) {
    auto broker = std::make_unique<test::MosquittoBroker>(*pki_);
    const int port = broker->port();
    configure(broker->url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(broker->wait_for_log("as device-1", 5s));
    broker.reset();
    ASSERT_TRUE(logs_.wait_for("mqtt error: ", 1, 5s));

    broker = std::make_unique<test::MosquittoBroker>(*pki_, test::BrokerOptions{.port = port});
    test::Subscriber subscriber(*pki_, *broker, "sysinfo");
    mqtt_publish(connection_.get(), "sysinfo", "after reconnect");
    const auto message = subscriber.next_message(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "after reconnect");
}

TEST_F(MqttConnection, ErrorsArePacedFiveSecondsApart) {
    configure(closed_port_url());
    ASSERT_TRUE(start(kLoopPause));
    ASSERT_TRUE(logs_.wait_for("mqtt error: ", 1, 2s));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(logs_.wait_for("mqtt error: ", 2, 7s));
    const auto gap = std::chrono::steady_clock::now() - first;
    EXPECT_GE(gap, 4900ms);
    EXPECT_LE(gap, 5900ms);
}

TEST_F(MqttConnection, BrokerCertificateFromAnotherCaIsRefused) {
    test::MosquittoBroker broker(*pki_, {"other-server.pem", "other-server.key"});
    configure(broker.url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(logs_.wait_for("mqtt error: ", 2, 5s));
    const auto errors = logs_.starting_with("mqtt error: ");
    EXPECT_NE(errors[0].message.find("certificate verify failed"), std::string::npos) << errors[0].message;
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
}

TEST_F(MqttConnection, BrokerHostNameIsChecked) {
    test::MosquittoBroker broker(*pki_, {"elsewhere-server.pem", "elsewhere-server.key"});
    configure(broker.url());
    ASSERT_TRUE(start());
    ASSERT_TRUE(logs_.wait_for("mqtt error: ", 1, 5s));
    EXPECT_NE(logs_.starting_with("mqtt error: ")[0].message.find("certificate verify failed"),
              std::string::npos);
    EXPECT_EQ(broker.log().find("New client connected"), std::string::npos);
}

TEST_F(MqttConnection, KeyOfAnotherCertificateFailsOnTheMqttThread) {
    // Both texts parse, so start-up goes on; the pair is unusable.
    pki_->make_client("stranger", "device-9");
    config_.mqtt_url = "mqtts://127.0.0.1:1";
    config_.mqtt_ca_cert_pem = pki_->ca_pem();
    config_.device_certificate_pem = pki_->client_cert_pem();
    config_.device_private_key_pem = pki_->text("stranger.key");
    state_.device_id = "device-1";
    ASSERT_TRUE(start());
    ASSERT_TRUE(logs_.wait_for("mqtt error: ", 1, 5s));
    const std::string message = logs_.starting_with("mqtt error: ")[0].message;
    EXPECT_TRUE(message.starts_with("mqtt error: could not set up TLS: cannot use the device private key: "))
        << message;
}

TEST_F(MqttConnection, WildcardTopicsAreNotPublished) {
    test::MosquittoBroker broker(*pki_);
    test::Subscriber subscriber(*pki_, broker, "#");
    configure(broker.url());
    ASSERT_TRUE(start());
    mqtt_publish(connection_.get(), "a/+/b", "x");
    mqtt_publish(connection_.get(), "a/#", "x");
    mqtt_publish(connection_.get(), "after", "y");
    const auto message = subscriber.next_message(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, "y");
    const auto refused = logs_.starting_with("could not send mqtt message: ");
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0].level, log::Level::Info);
}

TEST(MqttRequestQueue, HoldsTenAndMakesTheEleventhWait) {
    RequestQueue queue(kQueueCapacity);
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(queue.push({"t", std::to_string(i)}));
    }
    std::atomic<bool> pushed{false};
    std::thread eleventh([&] {
        EXPECT_TRUE(queue.push({"t", "10"}));
        pushed = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(pushed);
    EXPECT_EQ(queue.try_pop()->payload, "0");
    eleventh.join();
    EXPECT_TRUE(pushed);
    queue.close();
    const auto refused = queue.push({"t", "x"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "request queue closed");
}

}  // namespace
}  // namespace qor::mqtt
