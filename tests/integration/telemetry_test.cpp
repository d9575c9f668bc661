// Telemetry from the real binary: the MQTT start-up checks, the system
// information published to a real mosquitto broker over TLS with the device
// certificate, and the metadata upload to the loopback device API.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "support/https_server.hpp"
#include "support/json_text.hpp"
#include "support/mosquitto.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kKey = "RWRVBn8u9fykbimMdM37jMucdoeqOKGYPUfNqEqWC0h+3MY3PtYLxALA";

class TelemetryBinary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new test::TestPki("dev-1"); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // A device with configured credentials (by default the test PKI's client
    // pair, given here as JSON values) and the given extra members.
    std::string write_config(const test::TempDir& dir, const std::string& extra,
                             const std::optional<std::string>& cert = std::nullopt,
                             const std::optional<std::string>& key = std::nullopt) const {
        const std::string json =
            "{\"persistent_directory\":" + test::json_string(dir.file("data")) +
            ",\"name\":\"dev\",\"public_keys\":[\"" + std::string(kKey) +
            "\"],\"device_id\":\"dev-1\",\"device_token\":\"tok-1\",\"polling_interval_s\":\"3600\"" +
            ",\"device_certificate_pem\":" + cert.value_or(test::json_string(pki_->client_cert_pem())) +
            ",\"device_private_key_pem\":" + key.value_or(test::json_string(pki_->client_key_pem())) + extra +
            "}";
        return dir.write("config.json", json);
    }

    test::ProcessResult run(const std::string& config, std::chrono::milliseconds timeout) const {
        test::ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = server_.base_url();
        options.timeout = timeout;
        return test::run_qor({"--config", config, "--log-level", "info"}, options);
    }

    static test::TestPki* pki_;
    test::TestServer server_;
};

test::TestPki* TelemetryBinary::pki_ = nullptr;

TEST_F(TelemetryBinary, StartUpErrorsOfTheMqttConnection) {
    struct Case {
        std::string extra;
        std::optional<std::string> cert;
        std::optional<std::string> key;
        std::string message;
    };
    const std::string ca = ",\"mqtt_ca_cert_pem\":" + test::json_string(pki_->ca_pem());
    const std::string url = ",\"mqtt_url\":\"mqtts://127.0.0.1:1\"";
    const Case cases[] = {
        {",\"mqtt_url\":\"ws://127.0.0.1\"" + ca,
         {},
         {},
         "could not parse mqtt url\n\nCaused by:\n    unsupported scheme `ws`"},
        {",\"mqtt_url\":\"mqtts://127.0.0.1:70000\"" + ca,
         {},
         {},
         "could not parse mqtt url\n\nCaused by:\n    invalid port number"},
        {url, {}, {}, "mqtt_ca_cert_pem is empty"},
        {url + ",\"mqtt_ca_cert_pem\":\"no certificate here\"",
         {},
         {},
         "could not parse MQTT CA certificate"},
        {url + ca, "\"\"", {}, "device_certificate_pem is empty"},
        {url + ca, "\"x\"", {}, "could not parse device certificate"},
        {url + ca, {}, "\"\"", "device_private_key_pem is empty"},
        {url + ca, {}, test::json_string(pki_->text("client-ec.key")), "could not parse device private key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const test::TempDir dir;
        const auto r = run(write_config(dir, c.extra, c.cert, c.key), 10s);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_TRUE(r.err.ends_with("\nError: " + c.message + "\n")) << r.err;
        EXPECT_NE(r.err.find(".. mqtt enabled, will report Morvane-Events\n"), std::string::npos) << r.err;
    }
}

TEST_F(TelemetryBinary, StartPublishesSysinfoAndUploadsMetadata) {
    test::MosquittoBroker broker(*pki_);
    test::Subscriber subscriber(*pki_, broker, "#");
    server_.reply("GET", "/manifest", {204, ""});
    server_.reply("POST", "/metadata", {201, ""});
    const test::TempDir dir;
    const std::string metadata = dir.write("device.json", "{\"serial\":\"A1\"}");
    const std::string config =
        write_config(dir, ",\"mqtt_url\":" + test::json_string(broker.url()) +
                              ",\"mqtt_ca_cert_pem\":" + test::json_string(pki_->ca_pem()) +
                              ",\"metadata_path\":" + test::json_string(metadata));

    // The MQTT thread pauses 5 s after connecting before it sends; the agent
    // keeps polling, so it is stopped by the time limit.
    const auto r = run(config, 7500ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_NE(r.err.find(".. mqtt enabled, will report Morvane-Events\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("mqtt error"), std::string::npos) << r.err;

    const auto message = subscriber.next_message(1s);
    ASSERT_TRUE(message) << r.err << broker.log();
    const auto doc = json::parse(*message);
    ASSERT_TRUE(doc) << *message;
    ASSERT_EQ(doc->type, json::Value::Type::Object);
    std::vector<std::string> names;
    for (const auto& member : doc->members()) {
        EXPECT_EQ(member.value.type, json::Value::Type::String);
        names.emplace_back(member.key());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"cpuinfo", "dmesg", "meminfo", "uname"}));
    EXPECT_EQ(message->find('\n'), std::string::npos);
    EXPECT_NE(broker.log().find("as dev-1 (p2, c1, k30)"), std::string::npos) << broker.log();

    const auto uploads = server_.requests("/metadata");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_TRUE(uploads[0].chunked);
    EXPECT_NE(
        uploads[0].body.find("filename=\"device.json\"\r\nContent-Type: application/json\r\n\r\n{\"serial\":"
                             "\"A1\"}\r\n--"),
        std::string::npos)
        << uploads[0].body;
    EXPECT_FALSE(server_.requests("/manifest").empty());
}

TEST_F(TelemetryBinary, BrokerDownDoesNotStopStartUp) {
    int port = 0;
    {
        test::MosquittoBroker gone(*pki_);
        port = gone.port();
    }
    server_.reply("GET", "/manifest", {204, ""});
    const test::TempDir dir;
    const std::string config = write_config(
        dir, ",\"mqtt_url\":\"mqtts://127.0.0.1:" + std::to_string(port) +
                 "\",\"mqtt_ca_cert_pem\":" + test::json_string(pki_->ca_pem()) + ",\"single_check\":true");
    const auto r = run(config, 10s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(server_.requests("/manifest").empty());
    EXPECT_NE(r.err.find(".. No metadata file set in config\n"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace qor
