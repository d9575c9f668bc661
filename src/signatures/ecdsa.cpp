// ECDSA P-256 with SHA-256 and DER signatures, keys as raw uncompressed points.
#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "signatures/kinds.hpp"
#include "signatures/openssl.hpp"

namespace qor::signatures {
namespace {

using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<&OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, ossl::Deleter<&OSSL_PARAM_free>>;

// One tag byte, 0x04, then the 32-byte x and y coordinates: 1 + 32 + 32 = 65. A compressed point
// has 33 bytes and fails on length.
constexpr std::size_t kUncompressedPointBytes = 65;

// Only the uncompressed form of a P-256 point is a valid key.
ossl::Pkey p256_key(std::string_view point) {
    if (point.size() != kUncompressedPointBytes || point.front() != '\x04') {
        return nullptr;
    }
    // The builder keeps only pointers to the pushed data until OSSL_PARAM_BLD_to_param copies it,
    // so point must stay valid up to that call.
    ParamBld bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) !=
            1) {
        return nullptr;
    }
    Params params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
        return nullptr;
    }
    return ossl::Pkey(key);
}

}  // namespace

Result<void> verify_ecdsa(const config::EcDsaPubkey& key, std::string_view payload, std::string_view blob) {
    // A malformed key and a wrong signature end in the same message. The payload goes in unhashed,
    // since digest_verify applies SHA-256 itself.
    ossl::Pkey pkey = p256_key(key.bytes);
    ERR_clear_error();
    if (!pkey || !ossl::digest_verify(pkey.get(), EVP_sha256(), payload, blob)) {
        return fail("signature error");
    }
    return {};
}

}  // namespace qor::signatures
