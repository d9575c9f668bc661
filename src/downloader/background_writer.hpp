// Overlaps receiving with hashing, decompressing and writing: bytes handed to
// a `BackgroundWriter` are copied into fixed blocks that one worker thread
// passes, in order, to the current sink. At most kBlocks blocks of
// kBlockSize exist, so memory stays bounded whatever the download's size.
// One writer serves every file of an update, one after the other: its thread
// and its blocks are made once, not per file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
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
    // Enough to keep the worker busy while the next range's connection is
    // being set up.
    static constexpr std::size_t kBlocks = 8;

    // No thread yet: the first begin() starts it.
    BackgroundWriter() = default;
    // A writer for one file: begin(target) right away.
    explicit BackgroundWriter(Sink& target);
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;
    // Waits for the worker; bytes not flushed are dropped.
    ~BackgroundWriter();

    // Later bytes go to `target`, which must stay alive until end(). The
    // previous file must have ended.
    void begin(Sink& target);
    // Queues a copy of `bytes`. Returns the worker's first error, once one
    // happened; later bytes are then refused.
    [[nodiscard]] Result<void> write(std::string_view bytes);
    // Runs `then` on the worker once every byte queued before it is written,
    // unless a write failed or the file ended first. It must be quick: the
    // bytes behind it wait. Without a worker thread it runs here and now.
    [[nodiscard]] Result<void> mark(std::function<void()> then);
    // Hands over the partial block and waits until the worker has written
    // everything; returns its first error.
    [[nodiscard]] Result<void> flush();
    // Drops the bytes not written yet and waits until the worker no longer
    // uses the target; forgets the file's error. The blocks stay for the next.
    void end();

private:
    using Block = std::vector<char>;
    // A block, and what to run once it is written.
    struct Item {
        Block block;
        std::function<void()> then;
    };

    void start_worker();
    void run();
    // Moves the filling block to the worker's queue, waiting for a free block.
    [[nodiscard]] Result<void> submit(std::function<void()> then = nullptr);
    [[nodiscard]] Result<void> first_error() const;

    Sink* target_ = nullptr;
    Block filling_;
    bool tried_thread_ = false;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Item> queued_;
    std::vector<Block> spare_;
    bool busy_ = false;
    bool closing_ = false;
    std::optional<Error> error_;
    std::thread worker_;
};

}  // namespace qor::downloader::detail
