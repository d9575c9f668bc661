#include "downloader/hashing_writer.hpp"

#include <zstd.h>

#include <array>
#include <vector>

namespace qor::downloader::detail {
namespace {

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

class TeeSink final : public Sink {
public:
    TeeSink(std::unique_ptr<Sink> first, std::unique_ptr<Sink> second)
        : first_(std::move(first)), second_(std::move(second)) {}

    Result<void> write(std::string_view bytes) override {
        if (auto written = first_->write(bytes); !written) {
            return written;
        }
        return second_->write(bytes);
    }

    Result<void> finish() override {
        if (auto finished = first_->finish(); !finished) {
            return finished;
        }
        return second_->finish();
    }

private:
    std::unique_ptr<Sink> first_;
    std::unique_ptr<Sink> second_;
};

}  // namespace

std::unique_ptr<Sink> tee_sink(std::unique_ptr<Sink> first, std::unique_ptr<Sink> second) {
    return std::make_unique<TeeSink>(std::move(first), std::move(second));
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
