/*
 * Wraps POSIX file calls so that failures come back as Result errors carrying the errno text and
 * number. Reads go from read_file through read_all, which enforces the size limit, and
 * read_text_file adds a UTF-8 check. Writes go to a temporary file that is fsynced, renamed over
 * the target and made durable by an fsync of the directory; has_content lets write_file_if_changed
 * skip all of that. The calls share errno, so an error has to be built before the next system call
 * can overwrite it.
 */
#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "core/c_deleter.hpp"
#include "core/text.hpp"
#include "core/write_fd.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {

Error os_error(int code) {
    // Linux strerror texts match what users see from other tools.
    return Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

Error last_os_error() {
    return os_error(errno);
}

Result<void> write_all(int fd, std::string_view bytes) {
    if (const int code = write_fd(fd, bytes); code != 0) {
        return std::unexpected(os_error(code));
    }
    return {};
}

Result<std::string> read_all(int fd, std::size_t max_size) {
    std::string out;
    struct stat st{};
    // The size is only a hint for reserving memory: files under /proc report 0 and are still read
    // to the end by the loop. Capping it at max_size keeps a huge file from reserving memory it
    // will be refused anyway.
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        out.reserve(std::min(static_cast<std::size_t>(st.st_size), max_size) + 1);
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_os_error());
        }
        if (n == 0) {
            return out;
        }
        // Tested before appending, so out never exceeds max_size. With a limit of 10 and 8 bytes
        // held, a read of 2 is kept and a read of 3 fails.
        if (out.size() + static_cast<std::size_t>(n) > max_size) {
            return fail(fmt::format("file is larger than {} bytes", max_size));
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_file(const std::string& path, std::size_t max_size) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f.valid()) {
        return std::unexpected(last_os_error());
    }
    return read_all(f.get(), max_size);
}

Result<std::string> read_text_file(const std::string& path, std::size_t max_size) {
    auto bytes = read_file(path, max_size);
    if (bytes && !is_utf8(*bytes)) {
        return fail("stream did not contain valid UTF-8");
    }
    return bytes;
}

Result<void> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
    return write_file_atomic(path, [bytes](const ByteSink& sink) { return sink(bytes); }, mode);
}

Result<void> write_file_atomic(const std::string& path,
                               const std::function<Result<void>(const ByteSink&)>& produce, mode_t mode) {
    std::random_device rd;
    // The temporary name sits in the target's directory because rename can't cross file systems. A
    // random value of 0x1a2b for "state" gives "state.tmp00001a2b"; is_temp_name relies on the
    // padding to eight digits.
    const std::string tmp = fmt::format("{}{}{:08x}", path, kTempInfix, rd());
    {
        // A fresh file: never write through a link or into a file someone
        // else prepared under the temporary name.
        UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!f.valid()) {
            return std::unexpected(last_os_error());
        }
        const int fd = f.get();
        auto written = produce([fd](std::string_view piece) { return write_all(fd, piece); });
        // The data must reach the disk before the rename, or a crash could leave the new name on
        // incomplete content. An error from produce is kept and skips the fsync.
        if (written && ::fsync(f.get()) != 0) {
            written = std::unexpected(last_os_error());
        }
        if (!written) {
            ::unlink(tmp.c_str());
            return written;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved first, since unlink may change errno.
        Error e = last_os_error();
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    }
    // The rename itself must be durable before a caller counts on it.
    UniqueFd dir(::open(parent_directory(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // An error here comes after the rename, so the new content is already visible at path although
    // its durability is not assured.
    if (!dir.valid() || ::fsync(dir.get()) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

Result<UniqueFd> open_regular_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(last_os_error());
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(last_os_error());
    }
    // The type is checked on the open descriptor, so it describes the very file the caller will
    // read, even if the path is replaced meanwhile.
    if (!S_ISREG(st.st_mode)) {
        return fail("not a regular file");
    }
    return fd;
}

bool has_content(const std::string& path, std::string_view bytes) {
    UniqueFd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!f.valid() || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
        return false;
    }
    // The limit is the expected size: a file that grew since fstat makes read_all fail, which
    // counts as different content.
    auto on_disk = read_all(f.get(), bytes.size());
    return on_disk && *on_disk == bytes;
}

Result<void> write_file_if_changed(const std::string& path, std::string_view bytes, mode_t mode) {
    // Only the content is compared. A matching file keeps its present permissions, whatever mode
    // says.
    if (has_content(path, bytes)) {
        return {};
    }
    return write_file_atomic(path, bytes, mode);
}

// Accepts exactly what write_file_atomic generates. For base "state", "state.tmp0a1b2c3d" matches,
// while "state.tmp12" and upper-case digits do not.
bool is_temp_name(std::string_view name, std::string_view base) {
    if (!name.starts_with(base)) {
        return false;
    }
    name.remove_prefix(base.size());
    if (!name.starts_with(kTempInfix)) {
        return false;
    }
    name.remove_prefix(kTempInfix.size());
    return name.size() == 8 &&
           std::ranges::all_of(name, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Best effort: a directory that can't be opened and a failed unlink are both passed over silently.
// It must not run during a write_file_atomic for one of the bases, because the live temporary file
// matches too.
void remove_temp_files(const std::string& directory, std::span<const std::string_view> bases) {
    const std::unique_ptr<DIR, CDeleter<&::closedir>> dir(::opendir(directory.c_str()));
    if (!dir) {
        return;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (std::ranges::any_of(bases, [name](std::string_view base) { return is_temp_name(name, base); })) {
            ::unlinkat(::dirfd(dir.get()), entry->d_name, 0);
        }
    }
}

Result<std::vector<std::string>> create_directories(const std::string& path) {
    std::vector<std::string> missing;
    struct stat st{};
    // Climbs from path to the nearest existing ancestor, collecting what is missing, innermost
    // first. If only "/a" exists, "/a/b/c" collects "/a/b/c" and then "/a/b".
    for (std::filesystem::path p = std::filesystem::path(path).lexically_normal();
         !p.empty() && ::stat(p.c_str(), &st) != 0; p = p.parent_path()) {
        if (errno != ENOENT) {
            return std::unexpected(last_os_error());
        }
        missing.push_back(p.string());
        // The root is its own parent, so without this stop the climb would never end.
        if (p == p.parent_path()) {
            break;
        }
    }
    std::vector<std::string> created;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // EEXIST is tolerated because another process may have made the directory meanwhile; such
        // a directory is left out of created.
        if (::mkdir(it->c_str(), 0777) == 0) {
            created.push_back(*it);
        } else if (errno != EEXIST) {
            return std::unexpected(last_os_error());
        }
    }
    // EEXIST and the climb accept files as well as directories, so this last look confirms that
    // path really is a directory.
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(os_error(ENOTDIR));
    }
    return created;
}

// Uses lstat, so a dangling link exists. A path that can't be examined, for example for lack of
// permission, gives false.
bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// An absolute name replaces base entirely, and an empty base gives name alone, so a relative name
// stays relative.
std::string join(const std::string& base, const std::string& name) {
    if (!name.empty() && name.front() == '/') {
        return name;
    }
    if (base.empty() || base.back() == '/') {
        return base + name;
    }
    return base + "/" + name;
}

// Works on the text only: "/etc/x" gives "/etc", "/x" gives "/" and "x" gives ".".
std::string parent_directory(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

std::string_view os_name() {
    return "linux";
}

}  // namespace qor::platform
