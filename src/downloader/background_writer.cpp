/*
 * Fills blocks on the calling thread and passes full ones through a bounded queue to a worker
 * thread, which writes them to the target and hands them back for reuse. One mutex guards the
 * queue, the spare blocks, the target, the error and the flags, while the block being filled
 * belongs to the caller alone and needs no lock. Both sides wait on the same condition variable,
 * so a change wakes all waiters. If no thread could be started, calls act directly on the target.
 */
#include "downloader/background_writer.hpp"

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <utility>

namespace qor::downloader::detail {
namespace {

// Queued blocks beyond the one being filled and the one being written.
constexpr std::size_t kMaxQueued = BackgroundWriter::kBlocks - 2;

}  // namespace

BackgroundWriter::BackgroundWriter(Sink& target) {
    begin(target);
}

BackgroundWriter::~BackgroundWriter() {
    {
        const std::lock_guard lock(mutex_);
        // Set under the lock so that the worker cannot miss it between testing its condition and
        // going to sleep.
        closing_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) {
        worker_.join();
    }
}

void BackgroundWriter::start_worker() {
    tried_thread_ = true;
    try {
        worker_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): handled by having no worker
        // No thread to be had: write() then does the work itself.
    }
}

void BackgroundWriter::begin(Sink& target) {
    if (!tried_thread_) {
        start_worker();
        filling_.reserve(kBlockSize);
    }
    const std::lock_guard lock(mutex_);
    target_ = &target;
}

Result<void> BackgroundWriter::write(std::string_view bytes) {
    if (!worker_.joinable()) {
        return target_->write(bytes);
    }
    while (!bytes.empty()) {
        const std::size_t room = kBlockSize - filling_.size();
        const std::size_t take = std::min(room, bytes.size());
        filling_.insert(filling_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
        bytes.remove_prefix(take);
        // From an empty block, 600 KiB submits two full blocks and leaves 88 KiB here for a later
        // write, mark or flush.
        if (filling_.size() == kBlockSize) {
            if (auto submitted = submit(); !submitted) {
                return submitted;
            }
        }
    }
    return first_error();
}

Result<void> BackgroundWriter::mark(std::function<void()> then) {
    if (!worker_.joinable()) {
        then();
        return {};
    }
    // Submits even a partial or empty block, so the callback keeps its place behind the bytes
    // already accepted.
    return submit(std::move(then));
}

Result<void> BackgroundWriter::flush() {
    if (!worker_.joinable()) {
        return {};
    }
    if (!filling_.empty()) {
        if (auto submitted = submit(); !submitted) {
            return submitted;
        }
    }
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: the worker pops a block before writing it, and busy_ covers
    // that gap.
    changed_.wait(lock, [this] { return (queued_.empty() && !busy_) || error_; });
    if (error_) {
        return std::unexpected(*error_);
    }
    return {};
}

void BackgroundWriter::end() {
    filling_.clear();
    std::unique_lock lock(mutex_);
    // Callbacks queued with these blocks are dropped without being run.
    while (!queued_.empty()) {
        Block& block = queued_.front().block;
        block.clear();
        spare_.push_back(std::move(block));
        queued_.pop_front();
    }
    changed_.wait(lock, [this] { return !busy_; });
    target_ = nullptr;
    // Cleared only after the wait, since the write in progress may still set it.
    error_.reset();
}

Result<void> BackgroundWriter::submit(std::function<void()> then) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_.size() < kMaxQueued || error_; });
    if (error_) {
        return std::unexpected(*error_);
    }
    queued_.push_back(Item{std::move(filling_), std::move(then)});
    if (spare_.empty()) {
        filling_ = Block();
        filling_.reserve(kBlockSize);
    } else {
        filling_ = std::move(spare_.back());
        spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
    return {};
}

Result<void> BackgroundWriter::first_error() const {
    const std::lock_guard lock(mutex_);
    if (error_) {
        return std::unexpected(*error_);
    }
    return {};
}

void BackgroundWriter::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !queued_.empty() || closing_; });
        if (closing_) {
            return;
        }
        Item item = std::move(queued_.front());
        queued_.pop_front();
        busy_ = true;
        // After an error, blocks still queued are emptied and recycled, but neither written nor
        // followed by their callbacks.
        Sink* target = error_ ? nullptr : target_;
        // Unlocked during the slow write, so the caller can go on queueing.
        lock.unlock();

        Block& block = item.block;
        Result<void> written;
        if (target != nullptr) {
            if (!block.empty()) {
                written = target->write(std::string_view(block.data(), block.size()));
            }
            if (written && item.then) {
                item.then();
            }
        }
        block.clear();

        lock.lock();
        if (!written && !error_) {
            error_ = std::move(written.error());
        }
        spare_.push_back(std::move(block));
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace qor::downloader::detail
