// SIGTERM and SIGINT as a stop request. `systemctl stop` and a shutdown send
// SIGTERM; the agent then finishes what must not be cut short and ends with
// status 0. The signals are taken by a thread of their own through a
// signalfd, so the stop is requested with ordinary locks and condition
// variables, which a signal handler may not touch.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {

class StopOnSignal {
public:
    // Blocks SIGTERM and SIGINT in the calling thread, so in every thread it
    // starts later, and starts the thread that turns them into
    // `source.request_stop()`. Call in main before any other thread exists.
    // Errors: the OS error of signalfd, eventfd or the signal mask.
    [[nodiscard]] static Result<std::unique_ptr<StopOnSignal>> start(std::stop_source source);

    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;
    // Stops the thread and waits for it. The signals stay blocked: the
    // process is on its way out anyway.
    ~StopOnSignal();

private:
    StopOnSignal(UniqueFd signals, UniqueFd quit, std::stop_source source);
    void watch();

    UniqueFd signals_;
    UniqueFd quit_;
    std::stop_source source_;
    std::thread thread_;
};

}  // namespace qor::platform
