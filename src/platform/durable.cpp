#include "platform/durable.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <optional>

#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {
namespace {

// From this many files on one file system on, one syncfs there is cheaper
// than a flush of each: every fsync waits for a journal commit of its own.
constexpr std::size_t kWholeFileSystemFrom = 16;

Error flush_error(const std::string& path, Error cause) {
    return Error(fmt::format("can't flush {} to disk", qor::quoted(path)), std::move(cause));
}

Result<void> flush_path(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // Gone, or replaced by a link: nothing of ours is left to flush there.
        if (errno == ENOENT || errno == ELOOP) {
            return {};
        }
        return std::unexpected(flush_error(path, last_os_error()));
    }
    if (auto flushed = flush_fd(fd.get()); !flushed) {
        return std::unexpected(flush_error(path, std::move(flushed.error())));
    }
    return {};
}

// The file system a path is on; nullopt when it is gone. A link at a file's
// path is never followed (nothing of ours to flush there); a directory's is,
// as opening it does.
std::optional<dev_t> device_of(const std::string& path, bool directory) {
    struct stat st{};
    if (::fstatat(AT_FDCWD, path.c_str(), &st, directory ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISLNK(st.st_mode)) {
        return std::nullopt;
    }
    return st.st_dev;
}

// One syncfs through `directory`, which must be on the file system to flush.
Result<void> flush_file_system(const std::string& directory) {
    UniqueFd fd(::open(directory.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || ::syncfs(fd.get()) != 0) {
        return std::unexpected(flush_error(directory, last_os_error()));
    }
    return {};
}

// /proc shows the umask without the set-and-restore of umask(2), which would
// briefly change it for every other thread.
mode_t read_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("Umask:")) {
            const auto digits = line.find_first_not_of(" \t", 6);
            unsigned mask = 0;
            if (digits != std::string::npos) {
                static_cast<void>(std::from_chars(line.data() + digits, line.data() + line.size(), mask, 8));
            }
            return static_cast<mode_t>(mask & 0777u);
        }
    }
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

}  // namespace

void FlushSet::add_file(const std::string& path) {
    files_.insert(path);
    directories_.insert(parent_directory(path));
}

void FlushSet::add_directory(const std::string& path) {
    directories_.insert(path);
}

void FlushSet::add_created(const std::vector<std::string>& created) {
    for (const std::string& directory : created) {
        add_directory(parent_directory(directory));
    }
}

Result<void> FlushSet::flush() {
    std::map<const std::string*, dev_t> file_devices;
    std::map<dev_t, std::size_t> files_on;
    for (const std::string& path : files_) {
        if (auto dev = device_of(path, false)) {
            file_devices.emplace(&path, *dev);
            ++files_on[*dev];
        }
    }
    // File systems flushed whole, through one of our directories on them.
    std::map<dev_t, const std::string*> whole;
    for (const std::string& path : directories_) {
        const auto dev = device_of(path, true);
        if (!dev) {
            continue;
        }
        const auto files = files_on.find(*dev);
        if (files != files_on.end() && files->second >= kWholeFileSystemFrom && !whole.contains(*dev)) {
            whole.emplace(*dev, &path);
        }
    }
    for (const auto& [dev, directory] : whole) {
        if (auto flushed = flush_file_system(*directory); !flushed) {
            return flushed;
        }
    }
    // O_NONBLOCK: a fifo planted in place of a file must not hang the agent.
    for (const std::string& path : files_) {
        const auto dev = file_devices.find(&path);
        if (dev != file_devices.end() && whole.contains(dev->second)) {
            continue;
        }
        if (auto flushed = flush_path(path, O_NOFOLLOW | O_NONBLOCK); !flushed) {
            return flushed;
        }
    }
    for (const std::string& path : directories_) {
        const auto dev = whole.empty() ? std::nullopt : device_of(path, true);
        if (dev && whole.contains(*dev)) {
            continue;
        }
        if (auto flushed = flush_path(path, O_DIRECTORY); !flushed) {
            return flushed;
        }
    }
    files_.clear();
    directories_.clear();
    return {};
}

Result<void> flush_fd(int fd) {
    if (::fsync(fd) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

mode_t default_file_mode() {
    // The umask is one value for the whole process; reading it once is enough.
    static const mode_t mask = read_umask();
    return static_cast<mode_t>(0666 & ~mask);
}

}  // namespace qor::platform
