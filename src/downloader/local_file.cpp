/*
 * Reads a file through one borrowed buffer and hands the pieces to a consumer. head() leaves the
 * file's start in that buffer and stream() serves it from there until its first read from the file
 * overwrites it; a view returned by head() is stale from then on.
 */
#include "downloader/local_file.hpp"

#include <algorithm>

#include "downloader/file_io.hpp"

namespace qor::downloader::detail {

Result<std::uint64_t> LocalFile::size() {
    if (!size_) {
        auto size = file_size(fd_.get());
        if (!size) {
            return size;
        }
        size_ = *size;
    }
    return *size_;
}

Result<std::string_view> LocalFile::head() {
    auto size = this->size();
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    // Not more than the size: a read past the end would only find nothing.
    auto read = read_at(fd_.get(), 0, buffer_.first(at_most(*size, buffer_.size())));
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    head_ = *read;
    return std::string_view(buffer_.data(), head_);
}

Result<void> LocalFile::stream(std::uint64_t start, std::uint64_t end, const Consumer& consume) {
    auto size = this->size();
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    if (end < start || start >= *size) {
        return {};
    }
    // Adding 1 last avoids overflow: start 0 with end UINT64_MAX on a 10-byte file gives
    // min(UINT64_MAX, 9) + 1 = 10.
    std::uint64_t left = std::min(end - start, *size - start - 1) + 1;
    std::uint64_t offset = start;
    while (left > 0) {
        std::string_view piece;
        if (offset < head_) {
            const auto at = static_cast<std::size_t>(offset);  // below head_, a buffer size
            piece = std::string_view(buffer_.data() + at, at_most(left, head_ - at));
        } else {
            // Cleared before the buffer is overwritten, or a later call from offset 0 would serve
            // these bytes as the file's start.
            head_ = 0;
            auto read = read_at(fd_.get(), offset, buffer_.first(at_most(left, buffer_.size())));
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
            piece = std::string_view(buffer_.data(), *read);
        }
        // Nothing came back, as when the file has shrunk since its size was taken; without this
        // exit the loop would not end.
        if (piece.empty()) {
            return {};
        }
        if (auto taken = consume(piece); !taken) {
            return taken;
        }
        offset += piece.size();
        left -= piece.size();
    }
    return {};
}

}  // namespace qor::downloader::detail
