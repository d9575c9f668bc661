// Runs jobs one after the other on a thread of its own. A download hands it
// the flushes that make its resume records durable, so the disk's flush time
// overlaps the transfer instead of stalling it. One serves every file of an
// update; its thread starts with the first job.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qor::downloader::detail {

class Syncer {
public:
    Syncer() = default;
    Syncer(const Syncer&) = delete;
    Syncer& operator=(const Syncer&) = delete;
    // Runs what is queued, then stops the thread.
    ~Syncer();

    // Queues `job`; any thread may post. Without a thread to be had, the job
    // runs here and now.
    void post(std::function<void()> job);
    // Waits until every job posted so far has run.
    void wait();

private:
    void run();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    bool busy_ = false;
    bool closing_ = false;
    bool tried_thread_ = false;
    std::thread thread_;
};

}  // namespace qor::downloader::detail
