// One agent per persistent directory: an exclusive advisory lock (an open
// file description lock) on a file in it, held for the life of the process.
// The descriptor is closed on exec, so commands the agent starts never
// inherit the lock, and anyone may ask whether it is held without taking it.
#pragma once

#include <string>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {

class DirectoryLock {
public:
    // Locks "{directory}/{name}", creating the file when missing.
    // Errors: "another agent holds {directory}" when a live process holds
    // it; "can't lock {file}" with the OS error otherwise.
    [[nodiscard]] static Result<DirectoryLock> acquire(const std::string& directory, const std::string& name);

    DirectoryLock(DirectoryLock&&) noexcept = default;
    DirectoryLock& operator=(DirectoryLock&&) noexcept = default;

private:
    explicit DirectoryLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

enum class LockState { Free, Held, Unknown };

// Whether a process holds the lock at `path`, asked without waiting and
// without taking it for longer than the question.
[[nodiscard]] LockState probe_lock(const std::string& path);

}  // namespace qor::platform
