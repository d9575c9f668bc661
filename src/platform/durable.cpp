#include "platform/durable.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>

#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {
namespace {

Result<void> flush_path(const std::string& path, int flags) {
    UniqueFd fd(::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // Gone, or replaced by a link: nothing of ours is left to flush there.
        if (errno == ENOENT || errno == ELOOP) {
            return {};
        }
        return fail(fmt::format("can't flush {} to disk", qor::quoted(path)), last_os_error());
    }
    if (auto flushed = flush_fd(fd.get()); !flushed) {
        return fail(fmt::format("can't flush {} to disk", qor::quoted(path)), std::move(flushed.error()));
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

Result<void> FlushSet::flush() {
    // O_NONBLOCK: a fifo planted in place of a file must not hang the agent.
    for (const std::string& path : files_) {
        if (auto flushed = flush_path(path, O_NOFOLLOW | O_NONBLOCK); !flushed) {
            return flushed;
        }
    }
    for (const std::string& path : directories_) {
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
