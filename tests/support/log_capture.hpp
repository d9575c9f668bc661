// Collects the agent's log records while alive, so tests can wait for and
// check the lines a user would see.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace qor::test {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;

    bool operator==(const LogRecord&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogRecord& r) {
    return os << static_cast<int>(r.level) << " " << r.target << " " << r.message;
}

class LogCapture {
public:
    // Records every level up to `level` (and lets the agent log them) until
    // destroyed, then puts the previous level back.
    explicit LogCapture(log::Level level = log::Level::Trace) : previous_level_(log::max_level()) {
        log::set_max_level(level);
        log::set_observer([this](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(lock_);
            records_.push_back({level, std::string(target), std::string(message)});
            changed_.notify_all();
        });
    }
    ~LogCapture() {
        log::set_observer(nullptr);
        log::set_max_level(previous_level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<LogRecord> records() const {
        std::lock_guard lock(lock_);
        return records_;
    }
    // Records logged under `target`, in order.
    [[nodiscard]] std::vector<LogRecord> records(std::string_view target) const {
        std::vector<LogRecord> out;
        for (auto& r : records()) {
            if (r.target == target) {
                out.push_back(r);
            }
        }
        return out;
    }
    // Messages logged under `target`, in order.
    [[nodiscard]] std::vector<std::string> messages(std::string_view target) const {
        std::vector<std::string> out;
        for (auto& r : records(target)) {
            out.push_back(r.message);
        }
        return out;
    }
    // Messages of the given level, in order.
    [[nodiscard]] std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (auto& r : records()) {
            if (r.level == level) {
                out.push_back(r.message);
            }
        }
        return out;
    }
    void clear() {
        std::lock_guard lock(lock_);
        records_.clear();
    }

    // Records whose message starts with `prefix`.
    [[nodiscard]] std::vector<LogRecord> starting_with(std::string_view prefix) const {
        std::vector<LogRecord> out;
        for (auto& r : records()) {
            if (std::string_view(r.message).starts_with(prefix)) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Waits until `count` records start with `prefix`.
    bool wait_for(std::string_view prefix, std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, timeout, [&] {
            std::size_t n = 0;
            for (const auto& r : records_) {
                n += std::string_view(r.message).starts_with(prefix) ? 1 : 0;
            }
            return n >= count;
        });
    }

private:
    log::Level previous_level_;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<LogRecord> records_;
};

}  // namespace qor::test
