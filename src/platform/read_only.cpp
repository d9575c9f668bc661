/*
 * Reads files through a directory descriptor held for the life of the object, so renaming or
 * replacing the directory's path later does not redirect the lookups. open yields the object, and
 * read and has resolve names against its descriptor; the stored path serves only error messages.
 * Absence is a normal result throughout, kept apart from errors.
 */
#include "platform/read_only.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.hpp"

namespace qor::platform {
namespace {

// ENOTDIR counts as absent too: something on the way to the name is not a directory, so the entry
// cannot exist.
bool is_absent(int error) {
    return error == ENOENT || error == ENOTDIR;
}

}  // namespace

Result<std::optional<ReadOnlyDir>> ReadOnlyDir::open(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        if (is_absent(errno)) {
            return std::optional<ReadOnlyDir>();
        }
        return fail(fmt::format("can't open {}", path), last_os_error());
    }
    return std::optional<ReadOnlyDir>(ReadOnlyDir(std::move(fd), path));
}

Result<std::optional<std::string>> ReadOnlyDir::read(const std::string& name, std::size_t max_size) const {
    const std::string where = join(path_, name);
    struct stat st{};
    // Looking before opening keeps a device or FIFO from being opened at all, as opening one can
    // have effects of its own.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (is_absent(errno)) {
            return std::optional<std::string>();
        }
        return fail(fmt::format("can't read {}", where), last_os_error());
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(fmt::format("{} is not a regular file; not read", where));
    }
    // O_NOFOLLOW and O_NONBLOCK: an entry swapped for a link or a FIFO since
    // the look above fails or returns at once instead of leading elsewhere.
    UniqueFd fd(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
        return fail(fmt::format("can't read {}", where), last_os_error());
    }
    // The check is repeated on the descriptor because only this one speaks of the file whose bytes
    // are read.
    if (!S_ISREG(st.st_mode)) {
        return fail(fmt::format("{} is not a regular file; not read", where));
    }
    auto bytes = read_all(fd.get(), max_size);
    if (!bytes) {
        return fail(fmt::format("can't read {}", where), std::move(bytes.error()));
    }
    return std::optional<std::string>(std::move(*bytes));
}

Result<bool> ReadOnlyDir::has(const std::string& name) const {
    struct stat st{};
    // Without following links, a dangling link still counts as an existing entry.
    if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return true;
    }
    if (is_absent(errno)) {
        return false;
    }
    return fail(fmt::format("can't look at {}", join(path_, name)), last_os_error());
}

}  // namespace qor::platform
