#include "platform/permissions.hpp"

#include <sys/stat.h>

#include "platform/fs.hpp"

namespace qor::platform {

Result<Permissions> read_permissions(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(last_os_error());
    }
    return Permissions{static_cast<unsigned>(st.st_mode) & 07777u};
}

Result<void> set_permissions(const std::string& path, const Permissions& permissions) {
    if (::chmod(path.c_str(), static_cast<mode_t>(permissions.mode & 07777u)) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

}  // namespace qor::platform
