#include "platform/permissions.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {

Result<PathInfo> inspect(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(last_os_error());
    }
    return PathInfo{S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), static_cast<unsigned>(st.st_mode) & 07777u,
                    st.st_dev, st.st_ino};
}

Permissions permissions_to_keep(const PathInfo& before) {
    return Permissions{before.is_link ? static_cast<unsigned>(default_file_mode()) : before.mode};
}

Result<void> set_permissions(int fd, const Permissions& permissions) {
    if (::fchmod(fd, static_cast<mode_t>(permissions.mode & 07777u)) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

Result<void> set_directory_permissions(const std::string& path, const Permissions& permissions) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(last_os_error());
    }
    return set_permissions(fd.get(), permissions);
}

}  // namespace qor::platform
