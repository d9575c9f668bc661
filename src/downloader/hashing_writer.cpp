#include "downloader/hashing_writer.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <zstd.h>

#include <array>
#include <vector>

namespace qor::downloader::detail {
namespace {

// The library's own description of the most recent failure.
Error openssl_error(std::string_view what) {
    std::string message(what);
    while (const unsigned long code = ERR_get_error()) {
        std::array<char, 256> text{};
        ERR_error_string_n(code, text.data(), text.size());
        message += ": ";
        message += text.data();
    }
    return Error(std::move(message));
}

class FileSink final : public Sink {
public:
    explicit FileSink(UniqueFd fd) : fd_(std::move(fd)) {}

    Result<void> write(std::string_view bytes) override { return write_all(fd_.get(), bytes); }
    Result<void> finish() override { return {}; }

private:
    UniqueFd fd_;
};

class ZstdSink final : public Sink {
public:
    struct DCtxFree {
        void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
    };
    using DCtx = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

    ZstdSink(DCtx ctx, std::unique_ptr<Sink> out)
        : ctx_(std::move(ctx)), out_(std::move(out)), buffer_(ZSTD_DStreamOutSize()) {}

    Result<void> write(std::string_view bytes) override {
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        return pump(in);
    }

    Result<void> finish() override {
        ZSTD_inBuffer in{nullptr, 0, 0};
        if (auto pumped = pump(in); !pumped) {
            return pumped;
        }
        return out_->finish();
    }

private:
    // Decompresses until the input is used up and the decompressor holds no
    // more output (a full output buffer means there may be more).
    Result<void> pump(ZSTD_inBuffer& in) {
        while (true) {
            ZSTD_outBuffer out{buffer_.data(), buffer_.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(ctx_.get(), &out, &in);
            if (ZSTD_isError(rc) != 0U) {
                return fail(ZSTD_getErrorName(rc));
            }
            if (out.pos > 0) {
                if (auto written = out_->write({buffer_.data(), out.pos}); !written) {
                    return written;
                }
            }
            if (in.pos == in.size && out.pos < out.size) {
                return {};
            }
        }
    }

    DCtx ctx_;
    std::unique_ptr<Sink> out_;
    std::vector<char> buffer_;
};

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
    hex.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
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

std::unique_ptr<Sink> file_sink(UniqueFd fd) {
    return std::make_unique<FileSink>(std::move(fd));
}

Result<std::unique_ptr<Sink>> zstd_sink(std::unique_ptr<Sink> out) {
    ZstdSink::DCtx ctx(ZSTD_createDCtx());
    if (!ctx) {
        return fail("can't create zstd decompressor");
    }
    return std::make_unique<ZstdSink>(std::move(ctx), std::move(out));
}

Result<void> HashingWriter::write(std::string_view bytes) {
    if (auto hashed = digest_.update(bytes); !hashed) {
        return hashed;
    }
    return sink_->write(bytes);
}

}  // namespace qor::downloader::detail
