/*
 * Takes and probes a write lock on a whole file. acquire sets the lock without waiting and moves
 * the descriptor into the DirectoryLock it returns, which ties the lock to that open file.
 * probe_lock opens the file separately and asks the kernel whether a lock would conflict.
 */
#include "platform/lock.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "core/text.hpp"
#include "platform/fs.hpp"

namespace qor::platform {

Result<DirectoryLock> DirectoryLock::acquire(const std::string& directory, const std::string& name) {
    const std::string path = join(directory, name);
    // Readable by all: `status` asks whether an agent runs without being root.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return fail(fmt::format("can't lock {}", qor::quoted(path)), last_os_error());
    }
    // Zeroed start and length cover the whole file, and open file description locks require l_pid
    // to be 0.
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_SETLK, &whole) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            return fail(fmt::format("another agent holds {}", qor::quoted(directory)));
        }
        return fail(fmt::format("can't lock {}", qor::quoted(path)), last_os_error());
    }
    return DirectoryLock(std::move(fd));
}

LockState probe_lock(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        // A file that does not exist can't be locked; other failures leave the question open.
        return errno == ENOENT ? LockState::Free : LockState::Unknown;
    }
    // Asked, not taken: a status query never stands in an agent's way.
    struct flock whole{};
    // A read lock conflicts only with a write lock, the kind acquire takes.
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_OFD_GETLK, &whole) != 0) {
        return LockState::Unknown;
    }
    return whole.l_type == F_UNLCK ? LockState::Free : LockState::Held;
}

}  // namespace qor::platform
