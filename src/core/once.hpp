// A process-wide slot that is set exactly once and read afterwards without
// locking. Reading before it is set, or setting it twice, stops the process.
#pragma once

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace qor {

[[noreturn]] inline void fatal(const char* message) {
    std::fprintf(stderr, "%s\n", message);
    std::fflush(stderr);
    std::abort();
}

template <class T>
class OnceSlot {
public:
    // Publishes `value`; a second call stops the process.
    T& set(std::unique_ptr<T> value) {
        std::lock_guard lock(write_lock_);
        if (ptr_.load(std::memory_order_acquire) != nullptr) {
            fatal("Configuration initialized multiple times");
        }
        storage_ = std::move(value);
        ptr_.store(storage_.get(), std::memory_order_release);
        return *storage_;
    }

    [[nodiscard]] T& get() const {
        T* p = ptr_.load(std::memory_order_acquire);
        if (p == nullptr) {
            fatal("Configuration not initialized before access.");
        }
        return *p;
    }

    [[nodiscard]] bool is_set() const { return ptr_.load(std::memory_order_acquire) != nullptr; }

    // Tests only: empties the slot so one process can publish again.
    void reset_for_tests() {
        std::lock_guard lock(write_lock_);
        ptr_.store(nullptr, std::memory_order_release);
        storage_.reset();
    }

private:
    std::mutex write_lock_;
    std::unique_ptr<T> storage_;
    std::atomic<T*> ptr_{nullptr};
};

}  // namespace qor
