#include "downloader/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qor::downloader::detail {

Result<UniqueFd> create_fresh(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(platform::last_os_error());
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return std::unexpected(platform::last_os_error());
    }
    return UniqueFd(fd);
}

Result<UniqueFd> open_for_reading(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(platform::last_os_error());
    }
    return UniqueFd(fd);
}

Result<std::uint64_t> file_size(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(platform::last_os_error());
    }
    return static_cast<std::uint64_t>(st.st_size);
}

Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length) {
    std::string out(length, '\0');
    std::size_t filled = 0;
    while (filled < out.size()) {
        const ssize_t n =
            ::pread(fd, out.data() + filled, out.size() - filled, static_cast<off_t>(offset + filled));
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
    out.resize(filled);
    return out;
}

Result<void> remove_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        return std::unexpected(platform::last_os_error());
    }
    return {};
}

}  // namespace qor::downloader::detail
