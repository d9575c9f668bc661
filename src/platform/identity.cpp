/*
 * Works out the identity of whatever sits at a path. identify examines it with lstat, so a link is
 * judged as itself, and only a regular file goes on to sha256_of_file. That opens the file again
 * and streams it through hash_fd in blocks of 1 MiB, so memory use does not grow with the file.
 */
#include "platform/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "core/sha256.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

Result<std::string> hash_fd(int fd) {
    auto digest = Sha256::create();
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    std::vector<char> buffer(kReadBlock);
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(last_os_error());
        }
        if (n == 0) {
            return digest->finish_hex();
        }
        if (auto fed = digest->update({buffer.data(), static_cast<std::size_t>(n)}); !fed) {
            return std::unexpected(std::move(fed.error()));
        }
    }
}

}  // namespace

Result<std::string> sha256_of_file(const std::string& path) {
    auto fd = open_regular_file(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    return hash_fd(fd->get());
}

Result<Identity> identify(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        // ENOTDIR means something above the last name is not a directory, so nothing can exist at
        // path either.
        if (errno == ENOENT || errno == ENOTDIR) {
            return Identity{};
        }
        return std::unexpected(last_os_error());
    }
    if (!S_ISREG(st.st_mode)) {
        return Identity{Identity::Kind::Other,
                        {},
                        static_cast<std::uint64_t>(st.st_ino),
                        static_cast<unsigned>(st.st_mode & S_IFMT)};
    }
    // If a link or a pipe has replaced the file since the lstat, open_regular_file refuses it and
    // the caller gets an error, not a hash of something else.
    auto hash = sha256_of_file(path);
    if (!hash) {
        return std::unexpected(std::move(hash.error()));
    }
    return Identity{Identity::Kind::Regular, std::move(*hash), 0, 0};
}

}  // namespace qor::platform
