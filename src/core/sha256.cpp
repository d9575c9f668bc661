/*
 * Computes SHA-256 digests with an OpenSSL context that each Sha256 owns and frees. create() makes
 * and starts the context, update() feeds it bytes in order, and finish_hex() ends it and writes
 * the digest as text. peek_hex() and sha256_hex() are built from those steps, and a failing
 * OpenSSL call comes back as an Error.
 */
#include "core/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <utility>

namespace qor {
namespace {

// The library's own description of the most recent failure.
Error openssl_error(std::string_view what) {
    std::string message(what);
    // ERR_get_error takes the oldest entry off the thread's queue, so this loop also empties it
    // and a later failure won't report these entries again.
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        message += ": ";
        message += text.data();
    }
    return Error(std::move(message));
}

}  // namespace

void Sha256::CtxFree::operator()(evp_md_ctx_st* ctx) const noexcept {
    EVP_MD_CTX_free(ctx);
}

Result<Sha256> Sha256::create() {
    std::unique_ptr<evp_md_ctx_st, CtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(openssl_error("can't start SHA-256"));
    }
    return Sha256(std::move(ctx));
}

Result<void> Sha256::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
        return std::unexpected(openssl_error("SHA-256 update failed"));
    }
    return {};
}

Result<std::string> Sha256::finish_hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &size) != 1) {
        return std::unexpected(openssl_error("SHA-256 finish failed"));
    }
    static constexpr std::string_view kHex = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{2} * size);
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

Result<std::string> Sha256::peek_hex() const {
    // Finishing ends a context, so the state is copied and the copy is finished; ctx_ can then
    // still take more bytes.
    std::unique_ptr<evp_md_ctx_st, CtxFree> copy(EVP_MD_CTX_new());
    if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1) {
        return std::unexpected(openssl_error("can't copy SHA-256 state"));
    }
    return Sha256(std::move(copy)).finish_hex();
}

Result<std::string> sha256_hex(std::string_view bytes) {
    auto digest = Sha256::create();
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    if (auto updated = digest->update(bytes); !updated) {
        return std::unexpected(std::move(updated.error()));
    }
    return digest->finish_hex();
}

}  // namespace qor
