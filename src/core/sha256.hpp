// SHA-256 through OpenSSL, fed piece by piece: downloads hash the bytes as
// they arrive, the installer hashes a file already in place.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

struct evp_md_ctx_st;

namespace qor {

class Sha256 {
public:
    [[nodiscard]] static Result<Sha256> create();

    [[nodiscard]] Result<void> update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; call once.
    [[nodiscard]] Result<std::string> finish_hex();
    // The digest of the bytes so far, leaving this one open for more.
    [[nodiscard]] Result<std::string> peek_hex() const;

private:
    struct CtxFree {
        void operator()(evp_md_ctx_st* ctx) const noexcept;
    };
    explicit Sha256(std::unique_ptr<evp_md_ctx_st, CtxFree> ctx) : ctx_(std::move(ctx)) {}

    std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// SHA-256 of `bytes` as lower-case hex.
[[nodiscard]] Result<std::string> sha256_hex(std::string_view bytes);

}  // namespace qor
