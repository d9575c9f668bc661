#include "mqtt/credentials.hpp"

#include <gtest/gtest.h>

#include "support/mosquitto.hpp"
#include "support/process.hpp"

namespace qor::mqtt {
namespace {

class Credentials : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pki_ = new test::TestPki(); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // A configuration and state that pass every check.
    void SetUp() override {
        config_.mqtt_url = "mqtts://127.0.0.1";
        config_.mqtt_ca_cert_pem = pki_->ca_pem();
        state_.device_id = "device-1";
        state_.device_certificate_pem = pki_->client_cert_pem();
        state_.device_private_key_pem = pki_->client_key_pem();
    }

    static test::TestPki* pki_;
    config::Config config_;
    config::Persist state_;
};

test::TestPki* Credentials::pki_ = nullptr;

const char kMalformedCert[] = "-----BEGIN CERTIFICATE-----\nnot base64 at all!\n-----END CERTIFICATE-----\n";
const char kGarbageDer[] = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";

TEST_F(Credentials, EveryStartUpMessage) {
    struct Case {
        const char* name;
        void (*change)(config::Config&, config::Persist&);
        const char* message;
        bool has_cause;
    };
    const Case cases[] = {
        {"no CA", [](auto& c, auto&) { c.mqtt_ca_cert_pem.reset(); }, "mqtt_ca_cert_pem is empty", false},
        {"empty CA", [](auto& c, auto&) { c.mqtt_ca_cert_pem = ""; }, "mqtt_ca_cert_pem is empty", false},
        {"CA without a block", [](auto& c, auto&) { c.mqtt_ca_cert_pem = "just text\n"; },
         "could not parse MQTT CA certificate", false},
        {"CA with a key only", [](auto& c, auto& s) { c.mqtt_ca_cert_pem = s.device_private_key_pem; },
         "could not parse MQTT CA certificate", false},
        {"CA malformed", [](auto& c, auto&) { c.mqtt_ca_cert_pem = kMalformedCert; },
         "could not parse MQTT CA certificate", true},
        {"CA not a certificate", [](auto& c, auto&) { c.mqtt_ca_cert_pem = kGarbageDer; },
         "could not parse MQTT CA certificate", true},
        {"no certificate", [](auto&, auto& s) { s.device_certificate_pem = ""; },
         "device_certificate_pem is empty", false},
        {"certificate without a block", [](auto&, auto& s) { s.device_certificate_pem = "text"; },
         "could not parse device certificate", false},
        {"certificate malformed", [](auto&, auto& s) { s.device_certificate_pem = kMalformedCert; },
         "could not parse device certificate", true},
        {"no key", [](auto&, auto& s) { s.device_private_key_pem = ""; }, "device_private_key_pem is empty",
         false},
        {"key is a certificate", [](auto&, auto& s) { s.device_private_key_pem = s.device_certificate_pem; },
         "could not parse device private key", false},
        {"key malformed",
         [](auto&, auto& s) {
             s.device_private_key_pem = "-----BEGIN PRIVATE KEY-----\nAAEC\n-----END PRIVATE KEY-----\n";
         },
         "could not parse device private key", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config::Config cfg = config_;
        config::Persist st;
        st.device_certificate_pem = state_.device_certificate_pem;
        st.device_private_key_pem = state_.device_private_key_pem;
        c.change(cfg, st);
        const auto texts = select_tls_texts(cfg, st);
        ASSERT_FALSE(texts);
        EXPECT_EQ(texts.error().message(), c.message);
        EXPECT_EQ(texts.error().cause() != nullptr, c.has_cause) << texts.error().report();
    }
}

TEST_F(Credentials, OnlyUnencryptedPkcs8KeysCount) {
    // The same EC key in its EC-specific form, an RSA key in its RSA-specific
    // form and an encrypted PKCS#8 key are all "not found".
    pki_->openssl(
        {"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", pki_->path("rsa.key")});
    pki_->openssl({"pkey", "-in", pki_->path("rsa.key"), "-traditional", "-out", pki_->path("rsa-trad.key")});
    pki_->openssl({"pkey", "-in", pki_->path("client.key"), "-aes128", "-passout", "pass:x", "-out",
                   pki_->path("client-enc.key")});
    ASSERT_NE(pki_->text("client-ec.key").find("BEGIN EC PRIVATE KEY"), std::string::npos);
    ASSERT_NE(pki_->text("rsa-trad.key").find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    ASSERT_NE(pki_->text("client-enc.key").find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    for (const char* name : {"client-ec.key", "rsa-trad.key", "client-enc.key"}) {
        SCOPED_TRACE(name);
        state_.device_private_key_pem = pki_->text(name);
        const auto texts = select_tls_texts(config_, state_);
        ASSERT_FALSE(texts);
        EXPECT_EQ(texts.error().report(), "could not parse device private key");
    }
    // PKCS#8 RSA works, and text around the block is ignored.
    state_.device_private_key_pem = "comment\n" + pki_->text("rsa.key") + "trailer\n";
    EXPECT_TRUE(select_tls_texts(config_, state_));
}

TEST_F(Credentials, CertificateAndKeyNeverMixSources) {
    pki_->make_client("other-client", "device-2");
    const std::string cfg_cert = pki_->text("other-client.pem");
    const std::string cfg_key = pki_->text("other-client.key");

    // Both in the configuration: both from there.
    config_.device_certificate_pem = cfg_cert;
    config_.device_private_key_pem = cfg_key;
    auto texts = select_tls_texts(config_, state_);
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->cert_pem, cfg_cert);
    EXPECT_EQ(texts->key_pem, cfg_key);
    EXPECT_EQ(texts->ca_pem, *config_.mqtt_ca_cert_pem);

    // Only one of them configured: both from the state.
    config_.device_private_key_pem.reset();
    texts = select_tls_texts(config_, state_);
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->cert_pem, state_.device_certificate_pem);
    EXPECT_EQ(texts->key_pem, state_.device_private_key_pem);

    // Even when the state has none: the configured certificate is not used.
    state_.device_certificate_pem.clear();
    texts = select_tls_texts(config_, state_);
    ASSERT_FALSE(texts);
    EXPECT_EQ(texts.error().message(), "device_certificate_pem is empty");
}

}  // namespace
}  // namespace qor::mqtt
