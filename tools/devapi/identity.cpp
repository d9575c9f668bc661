/*
 * Makes a self-signed P-256 client certificate with its private key, or loads such a pair from
 * files, and returns both as PEM text. `make_identity` generates the key, has `self_signed` build
 * and sign the certificate around it, then writes both through memory BIOs. `load_identity` parses
 * its files only to check them and returns their text as read. OpenSSL objects sit in owning
 * pointers, so early returns free them too.
 */
#include "identity.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>

#include "core/c_deleter.hpp"
#include "platform/fs.hpp"

namespace qor::devapi {
namespace {

using Key = std::unique_ptr<EVP_PKEY, CDeleter<&EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, CDeleter<&X509_free>>;
using Bio = std::unique_ptr<BIO, CDeleter<&BIO_free_all>>;
using Extension = std::unique_ptr<X509_EXTENSION, CDeleter<&X509_EXTENSION_free>>;

// 365 days in seconds, 31,536,000, which also fits a 32-bit long.
constexpr long kValidity = 365L * 24 * 3600;

// Empties this thread's OpenSSL error queue, oldest entry first, so that old entries don't turn up
// in a later failure. With nothing queued, the error carries only `what`.
std::unexpected<Error> openssl_failure(const std::string& what) {
    std::string details;
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        details += details.empty() ? text : std::string("; ") + text;
    }
    return details.empty() ? fail(what) : fail(what, Error(details));
}

Result<void> add_extension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    // `ctx` starts uninitialised; this marks it as having no configuration database before the
    // extension parser uses it.
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    const Extension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // X509_add_ext stores a copy, so `ext` is still freed here; -1 appends it at the end.
    if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
        return openssl_failure(std::string("can't add certificate extension ") + value);
    }
    return {};
}

Result<std::string> bio_text(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    if (size <= 0 || data == nullptr) {
        return openssl_failure("can't write PEM");
    }
    // `data` points into the BIO's own memory, so the text is copied before the caller frees the
    // BIO.
    return std::string(data, static_cast<std::size_t>(size));
}

Result<std::string> certificate_pem(X509* cert) {
    const Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) {
        return openssl_failure("can't write the certificate");
    }
    return bio_text(bio.get());
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
    const Bio bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, the only form `load_identity` accepts.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        return openssl_failure("can't write the private key");
    }
    return bio_text(bio.get());
}

Result<Cert> self_signed(EVP_PKEY* key, const std::string& common_name) {
    Cert cert(X509_new());
    std::uint64_t serial = 0;
    if (!cert || RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
        return openssl_failure("can't start a certificate");
    }
    X509_set_version(cert.get(), X509_VERSION_3);
    // The shift clears the top bit, so the serial stays within 63 bits: all ones becomes
    // 0x7fffffffffffffff, which DER encodes as a positive number in 8 bytes.
    ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial >> 1);
    // Starting an hour back lets a peer whose clock runs slightly behind accept the new
    // certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidity);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // The name is copied, so the CN must already be in it for issuer and subject to match.
    X509_set_issuer_name(cert.get(), name);
    for (const auto& [nid, value] : {std::pair<int, const char*>{NID_basic_constraints, "critical,CA:FALSE"},
                                     {NID_key_usage, "critical,digitalSignature"},
                                     {NID_ext_key_usage, "clientAuth"}}) {
        if (auto added = add_extension(cert.get(), nid, value); !added) {
            return std::unexpected(std::move(added.error()));
        }
    }
    // Signing comes last because the signature covers every field and extension set above. The
    // call returns the signature's size, so 0 means failure.
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0) {
        return openssl_failure("can't sign the certificate");
    }
    return cert;
}

}  // namespace

Result<Identity> make_identity(const std::string& device_id) {
    const Key key(EVP_EC_gen("P-256"));
    if (!key) {
        return openssl_failure("can't make a device key");
    }
    auto cert = self_signed(key.get(), device_id);
    if (!cert) {
        return std::unexpected(std::move(cert.error()));
    }
    auto cert_text = certificate_pem(cert->get());
    auto key_text = private_key_pem(key.get());
    if (!cert_text || !key_text) {
        return std::unexpected(cert_text ? std::move(key_text.error()) : std::move(cert_text.error()));
    }
    return Identity{std::move(*cert_text), std::move(*key_text)};
}

Result<Identity> load_identity(const std::string& cert_path, const std::string& key_path) {
    auto cert_text = platform::read_text_file(cert_path);
    if (!cert_text) {
        return fail("can't read " + cert_path, std::move(cert_text.error()));
    }
    auto key_text = platform::read_text_file(key_path);
    if (!key_text) {
        return fail("can't read " + key_path, std::move(key_text.error()));
    }
    // These BIOs read the strings in place, so both strings must stay unchanged until parsing is
    // done.
    const Bio cert_bio(BIO_new_mem_buf(cert_text->data(), static_cast<int>(cert_text->size())));
    const Bio key_bio(BIO_new_mem_buf(key_text->data(), static_cast<int>(key_text->size())));
    const Cert cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        return openssl_failure(cert_path + " holds no PEM certificate");
    }
    // No password prompt: an encrypted key is refused.
    const Key key(
        PEM_read_bio_PrivateKey(key_bio.get(), nullptr, [](char*, int, int, void*) { return -1; }, nullptr));
    if (!key) {
        return openssl_failure(key_path + " holds no unencrypted PEM private key");
    }
    // Catches a mismatched pair at load time instead of during a later TLS handshake.
    if (X509_check_private_key(cert.get(), key.get()) != 1) {
        return openssl_failure(key_path + " is not the key of " + cert_path);
    }
    // Only the first certificate in the file was parsed, but any that follow it are still returned
    // in the text.
    return Identity{std::move(*cert_text), std::move(*key_text)};
}

}  // namespace qor::devapi
