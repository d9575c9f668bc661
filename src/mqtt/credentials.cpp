/*
 * Chooses the CA, certificate and key texts and proves each one readable before a client exists,
 * so bad material is reported at start-up rather than at the first connect. Each text passes
 * through checked_pem with a counter that really decodes its items. The texts themselves are
 * returned, and the TLS context parses them again later.
 */
#include "mqtt/credentials.hpp"

namespace qor::mqtt {
namespace {

using PemCounter = Result<std::size_t> (*)(std::string_view);

Result<std::size_t> count_certificates(std::string_view text) {
    auto certs = read_certificates(text);
    if (!certs) {
        return std::unexpected(std::move(certs.error()));
    }
    return certs->size();
}

Result<std::size_t> count_keys(std::string_view text) {
    auto keys = read_pkcs8_keys(text);
    if (!keys) {
        return std::unexpected(std::move(keys.error()));
    }
    return keys->size();
}

// `text` when it holds at least one readable item.
Result<std::string> checked_pem(const std::string& text, PemCounter count, const char* empty_message,
                                const char* parse_message) {
    // An empty text gets its own message, which tells a missing setting apart from a damaged one.
    if (text.empty()) {
        return fail(empty_message);
    }
    const auto found = count(text);
    if (!found) {
        return fail(parse_message, found.error());
    }
    // The text parsed but held no item of the wanted kind, such as a key text with only an
    // encrypted key. There is no underlying error to attach.
    if (*found == 0) {
        return fail(parse_message);
    }
    return text;
}

}  // namespace

Result<TlsTexts> select_tls_texts(const config::Config& config, const config::Persist& state) {
    auto ca = checked_pem(config.mqtt_ca_cert_pem.value_or(""), count_certificates,
                          "mqtt_ca_cert_pem is empty", "could not parse MQTT CA certificate");
    if (!ca) {
        return std::unexpected(std::move(ca.error()));
    }
    // Certificate and key always come from the same place.
    const bool from_config = config.device_certificate_pem && config.device_private_key_pem;
    // With only one of the two set in the configuration, both texts come from the state, so a pair
    // is never mixed.
    const std::string& cert_text =
        from_config ? *config.device_certificate_pem : state.device_certificate_pem;
    const std::string& key_text = from_config ? *config.device_private_key_pem : state.device_private_key_pem;
    auto cert = checked_pem(cert_text, count_certificates, "device_certificate_pem is empty",
                            "could not parse device certificate");
    if (!cert) {
        return std::unexpected(std::move(cert.error()));
    }
    // Checks only that a key can be read; whether it fits the certificate is tested when the TLS
    // context is built.
    auto key = checked_pem(key_text, count_keys, "device_private_key_pem is empty",
                           "could not parse device private key");
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    return TlsTexts{std::move(*ca), std::move(*cert), std::move(*key)};
}

}  // namespace qor::mqtt
