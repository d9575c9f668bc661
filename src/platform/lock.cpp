#include "platform/lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>

#include "core/text.hpp"
#include "platform/fs.hpp"

namespace qor::platform {

Result<DirectoryLock> DirectoryLock::acquire(const std::string& directory, const std::string& name) {
    if (auto made = create_directories(directory); !made) {
        return std::unexpected(std::move(made.error()));
    }
    const std::string path = join(directory, name);
    // Readable by all: `status` asks whether an agent runs without being root.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return fail(fmt::format("can't lock {}", qor::quoted(path)), last_os_error());
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            return fail(fmt::format("another agent holds {}", qor::quoted(directory)));
        }
        return fail(fmt::format("can't lock {}", qor::quoted(path)), last_os_error());
    }
    return DirectoryLock(std::move(fd));
}

LockState probe_lock(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return errno == ENOENT ? LockState::Free : LockState::Unknown;
    }
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) {
        return LockState::Free;  // closing the descriptor lets go at once
    }
    return errno == EWOULDBLOCK ? LockState::Held : LockState::Unknown;
}

}  // namespace qor::platform
