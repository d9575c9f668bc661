/*
 * Wraps POSIX calls so that failures come back as values: a Result carrying the OS text, or an
 * empty optional where a file is simply unfit. Descriptors travel in UniqueFd, so an early return
 * closes what was opened. Space checks walk up from a staging path to an existing directory, group
 * the needs by device and compare each sum with the free space there. The functions for staging
 * files and records refuse links, while open_for_reading follows them. Reads are positional and
 * leave the descriptor's own position alone.
 */
#include "downloader/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "core/text.hpp"

namespace qor::downloader::detail {
namespace {

// The nearest directory of `staging` that exists: the staging directory may
// not be made yet.
std::filesystem::path existing_directory(const std::string& staging) {
    // For "/a/b/f" with only "/a" present, the walk tries "/a/b" and stops at "/a". A bare file
    // name has an empty parent, which stands for the current directory.
    std::filesystem::path dir = std::filesystem::path(staging).parent_path();
    struct stat st{};
    while (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
        dir = dir.parent_path();
    }
    return dir.empty() ? std::filesystem::path(".") : dir;
}

// Where the file system holding `dir` is mounted: its topmost ancestor on the
// same device.
std::string mount_point(std::filesystem::path dir) {
    // Made absolute because a relative path runs out of parents before it reaches the root.
    dir = std::filesystem::absolute(dir).lexically_normal();
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
        return dir.string();
    }
    while (dir.has_relative_path()) {
        const std::filesystem::path parent = dir.parent_path();
        struct stat up{};
        // With a mount at /data, the walk from /data/x stops at /data, since / reports another
        // device.
        if (::stat(parent.c_str(), &up) != 0 || up.st_dev != st.st_dev) {
            break;
        }
        dir = parent;
    }
    return dir.string();
}

// The operating system's text stays the message; the cause says which file
// and what was done to it.
std::unexpected<Error> os_error_at(std::string_view operation, const std::string& path) {
    // Read first, before formatting can overwrite errno.
    const Error os = platform::last_os_error();
    return std::unexpected(Error(os.message(), Error(fmt::format("{} {}", operation, qor::quoted(path)))));
}

struct FileSystem {
    std::filesystem::path dir;  // one directory on it
    std::uint64_t bytes = 0;
    std::string what;
};

}  // namespace

// Needs of 3 GiB and 2 GiB on one device are compared as 5 GiB, so files that fit singly but not
// together are refused.
Result<void> ensure_room(const std::vector<Need>& needs) {
    std::map<dev_t, FileSystem> systems;
    for (const Need& need : needs) {
        std::filesystem::path dir = existing_directory(need.staging);
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0) {
            continue;
        }
        FileSystem& fs = systems[st.st_dev];
        // An empty dir marks the first need seen on this device, so the name must be settled
        // before dir is assigned below.
        fs.what = fs.dir.empty() ? qor::quoted(need.staging) : "the release";
        fs.dir = std::move(dir);
        fs.bytes += need.bytes;
    }
    for (const auto& [dev, fs] : systems) {
        struct statvfs vfs{};
        if (::statvfs(fs.dir.c_str(), &vfs) != 0) {
            continue;
        }
        // f_bavail counts the blocks open to ordinary users, without the root reserve, in units of
        // f_frsize.
        const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (fs.bytes > free) {
            return fail(
                fmt::format("not enough space on the file system at {} for {}: {} bytes needed, {} free, "
                            "{} missing",
                            qor::quoted(mount_point(fs.dir)), fs.what, fs.bytes, free, fs.bytes - free));
        }
    }
    return {};
}

Result<void> ensure_room(const std::string& staging, std::uint64_t bytes) {
    return ensure_room(std::vector<Need>{{staging, bytes}});
}

Result<UniqueFd> create_fresh(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return os_error_at("removing the old staging file", path);
    }
    // O_EXCL makes the call fail if the name came back after the unlink, so the descriptor belongs
    // to a new file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return os_error_at("creating the staging file", path);
    }
    return UniqueFd(fd);
}

std::optional<UniqueFd> reopen_owned(const std::string& path, std::uint64_t keep) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat st{};
    // Checked on the open descriptor rather than on the path, so that the answers concern the very
    // file that will be written.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1 ||
        static_cast<std::uint64_t>(st.st_size) < keep) {
        return std::nullopt;
    }
    // Bytes past `keep` were never recorded as durable.
    if (::ftruncate(fd.get(), static_cast<off_t>(keep)) != 0 ||
        ::lseek(fd.get(), static_cast<off_t>(keep), SEEK_SET) < 0) {
        return std::nullopt;
    }
    return fd;
}

std::optional<std::string> read_owned(const std::string& path, std::size_t max_size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        return std::nullopt;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::uint64_t>(st.st_size) > max_size) {
        return std::nullopt;
    }
    // Asks for one byte more than allowed: a file that grew after fstat then shows as too big
    // instead of being cut silently.
    auto bytes = read_at(fd.get(), 0, max_size + 1);
    if (!bytes || bytes->size() > max_size) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

// Both descriptors share one file position, so a seek or write through one moves the other.
Result<UniqueFd> duplicate(int fd) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return std::unexpected(platform::last_os_error());
    }
    return UniqueFd(copy);
}

Result<UniqueFd> open_for_reading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return os_error_at("opening for reading", path);
    }
    return UniqueFd(fd);
}

Result<std::uint64_t> file_size(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(platform::last_os_error());
    }
    return static_cast<std::uint64_t>(st.st_size);
}

// pread may return less than asked: with 60 of 100 bytes delivered, the next round asks for 40 at
// offset + 60.
Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ssize_t n =
            ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(platform::last_os_error());
        }
        if (n == 0) {
            break;
        }
        filled += static_cast<std::size_t>(n);
    }
    return filled;
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length) {
    std::string out(length, '\0');
    auto filled = read_at(fd, offset, std::span<char>(out));
    if (!filled) {
        return std::unexpected(std::move(filled.error()));
    }
    out.resize(*filled);
    return out;
}

// An absent file counts as a failure here, unlike in remove_if_present.
Result<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        return std::unexpected(platform::last_os_error());
    }
    return {};
}

void remove_if_present(const std::string& path) {
    (void)::unlink(path.c_str());
}

}  // namespace qor::downloader::detail
