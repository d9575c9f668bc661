/*
 * Moves jobs through one queue in posting order, with one mutex guarding the queue and the flags.
 * A single condition variable signals both directions: post and the destructor wake run, and run
 * wakes wait after each job. Closing does not drop work, because run returns only once the queue
 * is empty.
 */
#include "downloader/syncer.hpp"

#include <system_error>
#include <utility>

namespace qor::downloader::detail {

Syncer::~Syncer() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Syncer::post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    if (!tried_thread_) {
        tried_thread_ = true;
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {  // NOLINT(bugprone-empty-catch): handled by having no thread
            // No thread to be had: jobs run where they are posted.
        }
    }
    if (!thread_.joinable()) {
        lock.unlock();
        job();
        return;
    }
    jobs_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
}

void Syncer::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void Syncer::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return !jobs_.empty() || closing_; });
        if (jobs_.empty()) {
            return;
        }
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        // Set under the same lock as the pop, so wait cannot see an empty queue while the last job
        // still runs.
        busy_ = true;
        lock.unlock();
        job();
        lock.lock();
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace qor::downloader::detail
