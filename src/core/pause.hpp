// The agent's waits between attempts and between update checks. A wait ends
// early once a stop is requested (SIGTERM or SIGINT, or the owner of a
// thread stopping it), so nothing waits out a long pause on its way out.
// The agent waits in real time; tests hand in a `Pauses` that shortens every
// wait (tests/support/pauses.hpp) instead of each call taking a length.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>

namespace qor {

class Pauses {
public:
    // `stop`: the agent's stop request; none for a run that cannot be stopped.
    explicit Pauses(std::stop_token stop = {}) : stop_(std::move(stop)) {}
    Pauses(const Pauses&) = delete;
    Pauses& operator=(const Pauses&) = delete;
    virtual ~Pauses() = default;

    [[nodiscard]] const std::stop_token& stop() const { return stop_; }
    [[nodiscard]] bool stop_requested() const { return stop_.stop_requested(); }

    // Waits `length` unless the agent's stop is requested first; false when it was.
    [[nodiscard]] bool wait(std::chrono::milliseconds length) const { return wait(length, stop_); }
    // The same for a thread that its owner stops through `stop`.
    [[nodiscard]] bool wait(std::chrono::milliseconds length, const std::stop_token& stop) const;

protected:
    // How long a wait asked for as `length` really lasts.
    [[nodiscard]] virtual std::chrono::milliseconds real_length(std::chrono::milliseconds length) const {
        return length;
    }

private:
    std::stop_token stop_;
};

// "5s" for whole seconds (every pause the agent itself uses), "250ms" otherwise.
[[nodiscard]] std::string pause_text(std::chrono::milliseconds length);

}  // namespace qor
