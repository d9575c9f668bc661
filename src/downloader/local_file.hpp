// A local download source: a file read by ranges through a caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace qor::downloader::detail {

// Takes the bytes of a range, in one or more pieces.
using Consumer = std::function<Result<void>(std::string_view)>;

// Opened once for its size, the zstd probe and the content; the probe's read
// is the start of the content, handed on rather than read again.
class LocalFile {
public:
    LocalFile(platform::UniqueFd fd, std::span<char> buffer) : fd_(std::move(fd)), buffer_(buffer) {}

    // Taken once; the reads stop at the end of the file whatever it says.
    [[nodiscard]] Result<std::uint64_t> size();
    // The first bytes of the file, as many as the buffer holds.
    [[nodiscard]] Result<std::string_view> head();
    // Reads only the inclusive range `start`..`end` (cut at the end of the
    // file), a buffer at a time, so a large source never sits in memory whole.
    [[nodiscard]] Result<void> stream(std::uint64_t start, std::uint64_t end, const Consumer& consume);

private:
    platform::UniqueFd fd_;
    std::span<char> buffer_;
    std::optional<std::uint64_t> size_;
    // Bytes of the file's start still in the buffer.
    std::size_t head_ = 0;
};

}  // namespace qor::downloader::detail
