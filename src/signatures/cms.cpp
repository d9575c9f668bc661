// Detached CMS SignedData made with a pinned signer certificate. Trust comes
// from the exact certificate bytes configured, not from any chain.
#include <array>
#include <string>

#include "signatures/kinds.hpp"
#include "signatures/openssl.hpp"

namespace qor::signatures {
namespace {

// The caller owns the result, and the signer pointers verify_cms takes from it live only as long
// as it does.
Result<ossl::Cms> parse_signed_data(std::string_view blob) {
    const unsigned char* p = ossl::bytes(blob);
    ossl::Cms cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(blob.size())));
    ERR_clear_error();
    // d2i moves p past the bytes it consumed, so p short of the end means something follows the
    // structure. A 900-byte structure in a 901-byte blob leaves p one byte short and is refused.
    if (!cms || p != ossl::bytes(blob) + blob.size() ||
        OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return fail("failed to parse SignedData");
    }
    ossl::CrlStack crls(CMS_get1_crls(cms.get()));
    if (crls && sk_X509_CRL_num(crls.get()) > 0) {
        return fail("failed to parse SignedData");
    }
    return cms;
}

// The digest belongs to holder, so the returned pointer must not outlive it. Null means the
// algorithm could not be named or fetched, and both callers test for that.
const EVP_MD* digest_of(CMS_SignerInfo* si, ossl::Md& holder) {
    X509_ALGOR* digest_alg = nullptr;
    CMS_SignerInfo_get0_algs(si, nullptr, nullptr, &digest_alg, nullptr);
    const ASN1_OBJECT* oid = nullptr;
    X509_ALGOR_get0(&oid, nullptr, nullptr, digest_alg);
    std::array<char, 128> name{};
    if (oid == nullptr || OBJ_obj2txt(name.data(), static_cast<int>(name.size()), oid, 0) <= 0) {
        return nullptr;
    }
    holder.reset(EVP_MD_fetch(nullptr, name.data(), nullptr));
    return holder.get();
}

// The certificate whose issuer and serial number name the signer.
X509* signer_certificate(CMS_SignerInfo* si, STACK_OF(X509) * certs) {
    ASN1_OCTET_STRING* key_id = nullptr;
    X509_NAME* issuer = nullptr;
    ASN1_INTEGER* serial = nullptr;
    // A signer can be named by issuer and serial number or by a key identifier; only the first
    // form is accepted here. A null result makes signature_valid fail.
    if (CMS_SignerInfo_get0_signer_id(si, &key_id, &issuer, &serial) != 1 || key_id != nullptr ||
        issuer == nullptr || serial == nullptr) {
        return nullptr;
    }
    for (int i = 0; certs != nullptr && i < sk_X509_num(certs); ++i) {
        X509* cert = sk_X509_value(certs, i);
        // Serial numbers are unique only within one issuer, so both have to match. The certificate
        // returned still belongs to certs.
        if (X509_NAME_cmp(X509_get_issuer_name(cert), issuer) == 0 &&
            ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), serial) == 0) {
            return cert;
        }
    }
    return nullptr;
}

// Without signed attributes the signature covers the encapsulated content,
// which a detached signature does not have.
bool verify_without_attributes(CMS_ContentInfo* cms, CMS_SignerInfo* si, X509* cert) {
    ossl::Md md;
    const EVP_MD* digest = digest_of(si, md);
    ASN1_OCTET_STRING** content = CMS_get0_content(cms);
    // Stays empty when there is no content; the payload is not looked at here. Success gets no
    // further than payload_digest_valid, which refuses a signer without signed attributes.
    std::string_view data;
    if (content != nullptr && *content != nullptr) {
        data = std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(*content)),
                                static_cast<std::size_t>(ASN1_STRING_length(*content)));
    }
    const ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(si);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    if (digest == nullptr || sig == nullptr || key == nullptr) {
        return false;
    }
    const std::string_view sig_bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(sig)),
                                     static_cast<std::size_t>(ASN1_STRING_length(sig)));
    return ossl::digest_verify(key, digest, data, sig_bytes);
}

bool signature_valid(CMS_ContentInfo* cms, CMS_SignerInfo* si, STACK_OF(X509) * certs) {
    X509* cert = signer_certificate(si, certs);
    if (cert == nullptr) {
        return false;
    }
    if (CMS_signed_get_attr_count(si) < 0) {
        return verify_without_attributes(cms, si, cert);
    }
    // CMS_SignerInfo_verify takes its public key from the certificate set here. It checks the
    // signature over the signed attributes, not over the payload, which is why verify_cms goes on
    // to payload_digest_valid.
    CMS_SignerInfo_set1_signer_cert(si, cert);
    const bool ok = CMS_SignerInfo_verify(si) == 1;
    ERR_clear_error();
    return ok;
}

bool payload_digest_valid(CMS_SignerInfo* si, std::string_view payload) {
    if (CMS_signed_get_attr_count(si) < 0) {
        return false;
    }
    // With -3 the lookup gives null unless messageDigest occurs exactly once with a single value,
    // so there is no choosing between several digests.
    const auto* expected = static_cast<const ASN1_OCTET_STRING*>(
        CMS_signed_get0_data_by_OBJ(si, OBJ_nid2obj(NID_pkcs9_messageDigest), -3, V_ASN1_OCTET_STRING));
    ossl::Md md;
    const EVP_MD* digest = digest_of(si, md);
    std::array<unsigned char, EVP_MAX_MD_SIZE> actual{};
    unsigned int size = 0;
    // Lengths are compared before bytes, so std::equal cannot run past expected: a 32-byte SHA-256
    // digest against a 20-byte attribute stops at the length.
    const bool ok = expected != nullptr && digest != nullptr &&
                    EVP_Digest(payload.data(), payload.size(), actual.data(), &size, digest, nullptr) == 1 &&
                    static_cast<int>(size) == ASN1_STRING_length(expected) &&
                    std::equal(actual.begin(), actual.begin() + size, ASN1_STRING_get0_data(expected));
    ERR_clear_error();
    return ok;
}

}  // namespace

// Three links join the payload to the pinned certificate: the embedded certificate's key signed
// the attributes, the attributes hold the payload's digest, and the embedded certificate equals
// the pinned one. Before that last comparison, success shows only that the blob and the payload
// agree.
Result<void> verify_cms(const config::PivitPubcert& pinned, std::string_view payload, std::string_view blob) {
    auto cms = parse_signed_data(blob);
    if (!cms) {
        return std::unexpected(std::move(cms.error()));
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms->get());
    const int signer_count = signers == nullptr ? 0 : sk_CMS_SignerInfo_num(signers);
    if (signer_count == 0) {
        return fail("no signer found");
    }
    if (signer_count > 1) {
        return fail("more than one signer found");
    }
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(signers, 0);
    ossl::X509Stack certs(CMS_get1_certs(cms->get()));
    if (!signature_valid(cms->get(), si, certs.get())) {
        return fail("signed data invalid");
    }
    if (!payload_digest_valid(si, payload)) {
        return fail("payloaddigest invalid");
    }
    const int cert_count = certs ? sk_X509_num(certs.get()) : 0;
    if (cert_count == 0) {
        return fail("no signer cert found in SignedData");
    }
    // With exactly one certificate embedded, the one at index 0 is the one signature_valid matched
    // to the signer.
    if (cert_count > 1) {
        return fail("more than one cert found");
    }
    // A null der makes i2d_X509 allocate the buffer, which has to go back through OPENSSL_free.
    unsigned char* der = nullptr;
    const int der_size = i2d_X509(sk_X509_value(certs.get(), 0), &der);
    if (der_size <= 0) {
        ERR_clear_error();
        return fail("failed BER encoding of signer cert");
    }
    const std::string encoded(reinterpret_cast<const char*>(der), static_cast<std::size_t>(der_size));
    OPENSSL_free(der);
    if (encoded != pinned.der) {
        return fail("signer certs mismatch");
    }
    return {};
}

}  // namespace qor::signatures
