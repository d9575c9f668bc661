// Owning handles for the OpenSSL objects the verifiers use (internal).
#pragma once

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace qor::signatures::ossl {

template <auto Fn>
struct Deleter {
    template <class T>
    void operator()(T* p) const noexcept {
        Fn(p);
    }
};

inline void free_x509_stack(STACK_OF(X509) * certs) {
    sk_X509_pop_free(certs, X509_free);
}
inline void free_crl_stack(STACK_OF(X509_CRL) * crls) {
    sk_X509_CRL_pop_free(crls, X509_CRL_free);
}

using Pkey = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<&EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<&EVP_MD_CTX_free>>;
using Md = std::unique_ptr<EVP_MD, Deleter<&EVP_MD_free>>;
using Cms = std::unique_ptr<CMS_ContentInfo, Deleter<&CMS_ContentInfo_free>>;
using X509Stack = std::unique_ptr<STACK_OF(X509), Deleter<&free_x509_stack>>;
using CrlStack = std::unique_ptr<STACK_OF(X509_CRL), Deleter<&free_crl_stack>>;

inline const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Verifies `signature` over `data` with `key`, hashing with `md` (null for
// algorithms that hash internally, such as Ed25519).
inline bool digest_verify(EVP_PKEY* key, const EVP_MD* md, std::string_view data,
                          std::string_view signature) {
    MdCtx ctx(EVP_MD_CTX_new());
    const bool ok =
        ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) == 1 &&
        EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(data), data.size()) == 1;
    // A failed check leaves reasons on the queue; they are not this caller's business.
    ERR_clear_error();
    return ok;
}

}  // namespace qor::signatures::ossl
