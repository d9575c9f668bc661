/*
 * Passes received bytes down a chain of sinks: HashingWriter adds them to the digest, an optional
 * ZstdSink decompresses them, and FileSink writes the result. Each sink owns the next, so
 * destroying the outermost one closes the file's descriptor. finish() has to follow the last
 * write, as it drains the decompressor. The context and output buffer belong to the Decompressor
 * and are only borrowed by a sink, which is why zstd_sink resets the context before building one.
 */
#include "downloader/hashing_writer.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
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

// The longest zstd frame header.
constexpr std::size_t kMaxFrameHeader = 18;

struct DCtxFree {
    void operator()(ZSTD_DCtx* ctx) const noexcept { ZSTD_freeDCtx(ctx); }
};

}  // namespace

// Filled by the first zstd_sink call, so plain content needs no context. The constructor and
// destructor are defined after it because unique_ptr needs the full type there.
struct Decompressor::State {
    std::unique_ptr<ZSTD_DCtx, DCtxFree> ctx;
    std::vector<char> buffer;
};

Decompressor::Decompressor() : state_(std::make_unique<State>()) {}
Decompressor::~Decompressor() = default;

class ZstdSink final : public Sink {
public:
    ZstdSink(Decompressor::State& state, std::unique_ptr<Sink> out, std::uint64_t limit)
        : state_(state), out_(std::move(out)), limit_(limit) {}

    Result<void> write(std::string_view bytes) override {
        // Must come before pump, so that a declared size raises the limit before any output is
        // measured against it.
        read_header(bytes);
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
        std::vector<char>& buffer = state_.buffer;
        while (true) {
            ZSTD_outBuffer out{buffer.data(), buffer.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(state_.ctx.get(), &out, &in);
            if (ZSTD_isError(rc) != 0U) {
                return fail(ZSTD_getErrorName(rc));
            }
            // produced_ stays within limit_, so the subtraction can't wrap. With a limit of 1000
            // and 900 produced, a piece of 150 fails before any of it reaches the next sink.
            if (out.pos > limit_ - produced_) {
                return fail(fmt::format("decompressed content is larger than {} bytes", limit_));
            }
            produced_ += out.pos;
            if (out.pos > 0) {
                if (auto written = out_->write({buffer.data(), out.pos}); !written) {
                    return written;
                }
            }
            if (in.pos == in.size && out.pos < out.size) {
                return {};
            }
        }
    }

    // A declared content size of the first frame may raise the limit; the
    // decompressor itself holds each frame to its declared size.
    void read_header(std::string_view bytes) {
        if (header_done_) {
            return;
        }
        // Keeps a copy only; the same bytes still go to the decompressor. With 5 held, at most 13
        // more are taken.
        header_.append(bytes.substr(0, std::min(bytes.size(), kMaxFrameHeader - header_.size())));
        const unsigned long long size = ZSTD_getFrameContentSize(header_.data(), header_.size());
        // An error on a short prefix may just mean an incomplete header; with all 18 bytes it is
        // final, and the limit stays as it was.
        if (size == ZSTD_CONTENTSIZE_ERROR && header_.size() < kMaxFrameHeader) {
            return;  // more bytes needed
        }
        header_done_ = true;
        if (size != ZSTD_CONTENTSIZE_ERROR && size != ZSTD_CONTENTSIZE_UNKNOWN) {
            limit_ = std::max<std::uint64_t>(limit_, size);
        }
    }

    Decompressor::State& state_;
    std::unique_ptr<Sink> out_;
    std::uint64_t limit_;
    std::uint64_t produced_ = 0;
    std::string header_;
    bool header_done_ = false;
};

std::unique_ptr<Sink> file_sink(UniqueFd fd) {
    return std::make_unique<FileSink>(std::move(fd));
}

Result<std::unique_ptr<Sink>> zstd_sink(std::unique_ptr<Sink> out, Decompressor& decompressor,
                                        std::uint64_t compressed_size) {
    Decompressor::State& state = decompressor.state();
    if (!state.ctx) {
        state.ctx.reset(ZSTD_createDCtx());
        if (!state.ctx) {
            return fail("can't create zstd decompressor");
        }
        state.buffer.resize(ZSTD_DStreamOutSize());
    }
    // Whatever a failed file left in the context goes.
    ZSTD_DCtx_reset(state.ctx.get(), ZSTD_reset_session_only);
    // 1000 compressed bytes allow 256000 of output; a product that would overflow becomes the
    // largest value instead.
    const std::uint64_t limit =
        compressed_size > UINT64_MAX / kZstdMaxRatio ? UINT64_MAX : compressed_size * kZstdMaxRatio;
    return std::make_unique<ZstdSink>(state, std::move(out), limit);
}

Result<void> HashingWriter::write(std::string_view bytes) {
    // If the sink fails afterwards, the digest already includes bytes that were not stored.
    if (auto hashed = digest_.update(bytes); !hashed) {
        return hashed;
    }
    return sink_->write(bytes);
}

}  // namespace qor::downloader::detail
