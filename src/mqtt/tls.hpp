// TLS material of the MQTT connection, kept as PEM text in memory: the broker
// CA set (the only trust anchors), the client certificate chain and its
// unencrypted PKCS#8 key. Nothing is ever written to disk.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/c_deleter.hpp"
#include "core/error.hpp"

namespace qor::mqtt {

using X509Ptr = std::unique_ptr<X509, CDeleter<&X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, CDeleter<&EVP_PKEY_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, CDeleter<&SSL_CTX_free>>;

struct TlsTexts {
    std::string ca_pem;
    std::string cert_pem;
    std::string key_pem;
};

// Every "CERTIFICATE" block; text outside PEM blocks is ignored. A malformed
// block or certificate is an error.
[[nodiscard]] Result<std::vector<X509Ptr>> read_certificates(std::string_view pem);

// Every "PRIVATE KEY" (unencrypted PKCS#8) block; other key forms are skipped.
[[nodiscard]] Result<std::vector<PkeyPtr>> read_pkcs8_keys(std::string_view pem);

// A client context trusting only the CA text, presenting the certificate
// chain with the first key, and checking that the broker's certificate names
// `host` (a DNS name or an IP address). TLS 1.2 at least, no ALPN.
[[nodiscard]] Result<SslCtxPtr> make_client_context(const TlsTexts& texts, const std::string& host);

}  // namespace qor::mqtt
