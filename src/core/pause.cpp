#include "core/pause.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

namespace qor {

bool Pauses::wait(std::chrono::milliseconds length, const std::stop_token& stop) const {
    // Nothing notifies this variable: only the stop request wakes it early.
    std::mutex lock;
    std::condition_variable_any woken;
    std::unique_lock held(lock);
    return !woken.wait_for(held, stop, real_length(length), [] { return false; }) && !stop.stop_requested();
}

std::string pause_text(std::chrono::milliseconds length) {
    if (length.count() % 1000 == 0) {
        return fmt::format("{}s", length.count() / 1000);
    }
    return fmt::format("{}ms", length.count());
}

}  // namespace qor
