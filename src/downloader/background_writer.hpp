// Overlaps receiving with hashing, decompressing and writing: bytes handed to
// a `BackgroundWriter` are copied into fixed blocks that one worker thread
// passes, in order, to the wrapped `HashingWriter`. At most kBlocks blocks of
// kBlockSize exist, so memory stays bounded whatever the download's size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "downloader/hashing_writer.hpp"

namespace qor::downloader::detail {

class BackgroundWriter {
public:
    static constexpr std::size_t kBlockSize = std::size_t{256} * 1024;
    static constexpr std::size_t kBlocks = 4;

    // `target` must outlive this writer.
    explicit BackgroundWriter(HashingWriter& target);
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;
    // Waits for the worker; bytes not flushed are dropped.
    ~BackgroundWriter();

    // Queues a copy of `bytes`. Returns the worker's first error, once one
    // happened; later bytes are then refused.
    [[nodiscard]] Result<void> write(std::string_view bytes);
    // Hands over the partial block and waits until the worker has written
    // everything; returns its first error.
    [[nodiscard]] Result<void> flush();

private:
    using Block = std::vector<char>;

    void run();
    // Moves the filling block to the worker's queue, waiting for a free block.
    [[nodiscard]] Result<void> submit();
    [[nodiscard]] Result<void> first_error() const;

    HashingWriter& target_;
    Block filling_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> queued_;
    std::vector<Block> spare_;
    bool busy_ = false;
    bool closing_ = false;
    std::optional<Error> error_;
    std::thread worker_;
};

}  // namespace qor::downloader::detail
