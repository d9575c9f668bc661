// Check while streaming: every byte a download receives goes through one
// `HashingWriter`, which adds it to a SHA-256 digest and passes it on to a
// sink (the staging file, or a zstd decompressor in front of it). The digest
// covers the bytes as received, so no second pass over the file is needed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/sha256.hpp"
#include "downloader/file_io.hpp"

namespace qor::downloader::detail {

// How far zstd content without a declared size may expand: beyond this
// ratio a download is taken for a decompression bomb.
inline constexpr std::uint64_t kZstdMaxRatio = 256;

// Where the received bytes end up.
class Sink {
public:
    Sink() = default;
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    virtual ~Sink() = default;

    [[nodiscard]] virtual Result<void> write(std::string_view bytes) = 0;
    // Flushes whatever is still held back.
    [[nodiscard]] virtual Result<void> finish() = 0;
};

// A zstd decompression context and its output buffer, kept from one file
// to the next (reset, not made again).
class Decompressor {
public:
    Decompressor();
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor();

    struct State;
    [[nodiscard]] State& state() { return *state_; }

private:
    std::unique_ptr<State> state_;
};

// Writes straight into the file.
[[nodiscard]] std::unique_ptr<Sink> file_sink(UniqueFd fd);
// Decompresses zstd frames with `decompressor` (which must outlive the sink
// and serve one sink at a time) and writes the output into `out`;
// decompression errors carry the decompressor's text. The output stops with
// an error past the larger of the first frame's declared content size and
// `compressed_size` times kZstdMaxRatio.
[[nodiscard]] Result<std::unique_ptr<Sink>> zstd_sink(std::unique_ptr<Sink> out, Decompressor& decompressor,
                                                      std::uint64_t compressed_size);

// Itself a sink: hashes, then passes the bytes on.
class HashingWriter final : public Sink {
public:
    HashingWriter(Sha256 digest, std::unique_ptr<Sink> sink)
        : digest_(std::move(digest)), sink_(std::move(sink)) {}

    [[nodiscard]] Result<void> write(std::string_view bytes) override;
    [[nodiscard]] Result<void> finish() override { return sink_->finish(); }
    // The two halves of write(), for callers that run them on different threads.
    [[nodiscard]] Result<void> hash(std::string_view bytes) { return digest_.update(bytes); }
    [[nodiscard]] Sink& sink() { return *sink_; }
    // Digest of everything written so far; ends the digest.
    [[nodiscard]] Result<std::string> finish_digest() { return digest_.finish_hex(); }
    // Digest of everything written so far; the digest goes on.
    [[nodiscard]] Result<std::string> digest_so_far() const { return digest_.peek_hex(); }
    // Flushes the sink (the decompressor's remaining output).
    [[nodiscard]] Result<void> finish_sink() { return sink_->finish(); }

private:
    Sha256 digest_;
    std::unique_ptr<Sink> sink_;
};

}  // namespace qor::downloader::detail
