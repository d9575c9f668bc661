/*
 * Turns PEM texts into OpenSSL objects and builds the client context for the broker connection
 * from them. Both readers split the text into labelled DER blocks first, then decode the blocks
 * whose label they want. make_client_context reads all three texts, then sets the trust anchors,
 * the client identity and the expected peer name on a new context. Failures carry the OpenSSL
 * error queue as text, so the queue is cleared before work whose errors will be reported.
 */
#include "mqtt/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

namespace qor::mqtt {
namespace {

using BioPtr = std::unique_ptr<BIO, CDeleter<&BIO_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, CDeleter<&PKCS8_PRIV_KEY_INFO_free>>;

// OPENSSL_free is a macro and cannot be a template argument like the free functions above, so it
// needs a deleter type.
struct OpenSslFree {
    void operator()(void* p) const noexcept { OPENSSL_free(p); }
};
using OsslBytes = std::unique_ptr<unsigned char, OpenSslFree>;
using OsslText = std::unique_ptr<char, OpenSslFree>;

// The OpenSSL error queue as one message; the queue is emptied.
Error openssl_error(std::string_view what) {
    std::string text(what);
    unsigned long code = 0;
    bool first = true;
    // ERR_get_error removes the oldest entry each time, so two entries come out as "what: first;
    // second".
    while ((code = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += first ? ": " : "; ";
        text += buf;
        first = false;
    }
    return Error(std::move(text));
}

struct PemBlock {
    std::string label;
    std::string der;
};

// All PEM blocks of `pem`, in order.
Result<std::vector<PemBlock>> read_pem_blocks(std::string_view pem) {
    // BIO_new_mem_buf takes an int length, so a larger size would not survive the cast below.
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) {
        return fail("PEM text too large");
    }
    ERR_clear_error();
    // The BIO reads straight from the caller's buffer without copying it, so `pem` must stay valid
    // until the loop ends.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return std::unexpected(openssl_error("cannot read PEM text"));
    }
    std::vector<PemBlock> blocks;
    for (;;) {
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        const int ok = PEM_read_bio(bio.get(), &name, &header, &data, &len);
        // The guards take ownership before the result is tested, so every way out of this turn
        // frees the buffers; null is fine.
        const OsslText name_guard(name);
        const OsslText header_guard(header);
        const OsslBytes data_guard(data);
        if (ok == 0) {
            const unsigned long last = ERR_peek_last_error();
            // Running out of start lines is how PEM_read_bio reports the end of the text. It also
            // happens for text with no block at all, which gives an empty list and no error.
            if (ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE) {
                ERR_clear_error();
                return blocks;
            }
            return std::unexpected(openssl_error("malformed PEM block"));
        }
        // DER may contain zero bytes, so the data is copied by length and not as a C string.
        blocks.push_back(
            {name, std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len))});
    }
}

Result<X509Ptr> decode_certificate(const std::string& der) {
    // d2i_X509 advances the pointer it is given, hence a separate variable.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        return std::unexpected(openssl_error("invalid certificate"));
    }
    return cert;
}

Result<PkeyPtr> decode_pkcs8(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    const Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!info) {
        return std::unexpected(openssl_error("invalid PKCS#8 private key"));
    }
    PkeyPtr key(EVP_PKCS82PKEY(info.get()));
    if (!key) {
        return std::unexpected(openssl_error("unsupported private key"));
    }
    return key;
}

Result<void> set_trust_anchors(SSL_CTX* ctx, const std::vector<X509Ptr>& cas) {
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (const auto& ca : cas) {
        // The store takes its own reference, so the caller's certificates may be freed afterwards.
        // No system CA set is loaded into this context.
        if (X509_STORE_add_cert(store, ca.get()) != 1) {
            return std::unexpected(openssl_error("cannot add the CA certificate"));
        }
    }
    return {};
}

// `chain` must not be empty. Its first certificate is the device's own and the rest are sent as
// intermediates, so the order in the PEM text matters.
Result<void> set_client_identity(SSL_CTX* ctx, const std::vector<X509Ptr>& chain, EVP_PKEY* key) {
    if (SSL_CTX_use_certificate(ctx, chain.front().get()) != 1) {
        return std::unexpected(openssl_error("cannot use the device certificate"));
    }
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) {
            return std::unexpected(openssl_error("cannot use the device certificate chain"));
        }
    }
    // The certificate is already set, so the check can compare the two and refuse a key that does
    // not belong to it.
    if (SSL_CTX_use_PrivateKey(ctx, key) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        return std::unexpected(openssl_error("cannot use the device private key"));
    }
    return {};
}

Result<void> set_peer_name(SSL_CTX* ctx, const std::string& host) {
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    // Refuses wildcards that cover only part of a label, such as "www*.example.com".
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // An IP literal must match an IP address entry, a name a DNS entry.
    const bool is_ip = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    if (!is_ip) {
        // A host that is not an IP address is the normal case here, so errors left by that attempt
        // are cleared before the name is set.
        ERR_clear_error();
        if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
            return std::unexpected(openssl_error("cannot set the broker host name"));
        }
    }
    return {};
}

}  // namespace

Result<std::vector<X509Ptr>> read_certificates(std::string_view pem) {
    auto blocks = read_pem_blocks(pem);
    if (!blocks) {
        return std::unexpected(std::move(blocks.error()));
    }
    std::vector<X509Ptr> certs;
    for (const auto& block : *blocks) {
        // Blocks with other labels are skipped without being decoded, so a key in the same text
        // does no harm.
        if (block.label != "CERTIFICATE") {
            continue;
        }
        auto cert = decode_certificate(block.der);
        if (!cert) {
            return std::unexpected(std::move(cert.error()));
        }
        certs.push_back(std::move(*cert));
    }
    return certs;
}

Result<std::vector<PkeyPtr>> read_pkcs8_keys(std::string_view pem) {
    auto blocks = read_pem_blocks(pem);
    if (!blocks) {
        return std::unexpected(std::move(blocks.error()));
    }
    std::vector<PkeyPtr> keys;
    for (auto& block : *blocks) {
        if (block.label != "PRIVATE KEY") {
            // A skipped block may still hold a key in another form, so its bytes are wiped as
            // well.
            OPENSSL_cleanse(block.der.data(), block.der.size());
            continue;
        }
        auto key = decode_pkcs8(block.der);
        // Wiped before the result is tested, so a block that fails to decode is wiped too.
        OPENSSL_cleanse(block.der.data(), block.der.size());
        if (!key) {
            return std::unexpected(std::move(key.error()));
        }
        keys.push_back(std::move(*key));
    }
    return keys;
}

Result<SslCtxPtr> make_client_context(const TlsTexts& texts, const std::string& host) {
    auto cas = read_certificates(texts.ca_pem);
    auto chain = read_certificates(texts.cert_pem);
    auto keys = read_pkcs8_keys(texts.key_pem);
    // One message covers every unreadable or empty text. Past this point the front elements of
    // `chain` and `keys` exist.
    if (!cas || !chain || !keys || cas->empty() || chain->empty() || keys->empty()) {
        return fail("incomplete TLS credentials");
    }
    ERR_clear_error();
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        return std::unexpected(openssl_error("cannot create a TLS context"));
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    // On a client this makes the handshake fail when the broker's certificate does not verify.
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (auto r = set_trust_anchors(ctx.get(), *cas); !r) {
        return std::unexpected(std::move(r.error()));
    }
    // Only the first key is used; further ones are ignored.
    if (auto r = set_client_identity(ctx.get(), *chain, keys->front().get()); !r) {
        return std::unexpected(std::move(r.error()));
    }
    if (auto r = set_peer_name(ctx.get(), host); !r) {
        return std::unexpected(std::move(r.error()));
    }
    return ctx;
}

}  // namespace qor::mqtt
