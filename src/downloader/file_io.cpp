#include "downloader/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/text.hpp"

namespace qor::downloader::detail {
namespace {

// The operating system's text stays the message; the cause says which file
// and what was done to it.
std::unexpected<Error> os_error_at(std::string_view operation, const std::string& path) {
    const Error os = platform::last_os_error();
    return std::unexpected(Error(os.message(), Error(fmt::format("{} {}", operation, qor::quoted(path)))));
}

}  // namespace

Result<UniqueFd> create_fresh(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return os_error_at("removing the old staging file", path);
    }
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
    auto bytes = read_at(fd.get(), 0, max_size + 1);
    if (!bytes || bytes->size() > max_size) {
        return std::nullopt;
    }
    return std::move(*bytes);
}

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

Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    auto filled = read_at(fd, offset, std::span<char>(out));
    if (!filled) {
        return std::unexpected(std::move(filled.error()));
    }
    out.resize(*filled);
    return out;
}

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
