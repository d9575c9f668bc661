/*
 * Looks at a path with lstat, derives from the result the permissions a replacement should carry,
 * and puts these on an open descriptor. The PathInfo from inspect feeds permissions_to_keep, whose
 * Permissions then go to set_permissions once the new file is open. Directories are opened here
 * first and then take the same route.
 */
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
    // Masking with 07777 drops the file type bits: a st_mode of 0100644 is kept as 0644.
    return PathInfo{S_ISLNK(st.st_mode),
                    S_ISDIR(st.st_mode),
                    static_cast<unsigned>(st.st_mode) & 07777u,
                    st.st_dev,
                    st.st_ino,
                    st.st_uid,
                    st.st_gid};
}

Permissions permissions_to_keep(const PathInfo& before) {
    if (before.is_link) {
        // The mode of a link describes the link and not a file's content, so it is not carried
        // over; the unset owner and group leave the new file's own in place.
        return Permissions{static_cast<unsigned>(default_file_mode()), std::nullopt, std::nullopt};
    }
    return Permissions{before.mode, before.uid, before.gid};
}

namespace {

// Changes owner and group only where they differ, so an unprivileged agent
// keeps the files it owns without needing a right it lacks.
Result<void> set_owner(int fd, const Permissions& permissions) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
        return std::unexpected(last_os_error());
    }
    const uid_t uid = permissions.uid.value_or(st.st_uid);
    const gid_t gid = permissions.gid.value_or(st.st_gid);
    if ((uid != st.st_uid || gid != st.st_gid) && ::fchown(fd, uid, gid) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

}  // namespace

Result<void> set_permissions(int fd, const Permissions& permissions) {
    auto owned = set_owner(fd, permissions);
    // After a failed owner change 04755 becomes 0755, while the sticky bit (01000) passes either
    // mask.
    const unsigned mode = owned ? permissions.mode & 07777u : permissions.mode & 01777u;
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
        return std::unexpected(last_os_error());
    }
    return owned;
}

Result<void> set_directory_permissions(const std::string& path, const Permissions& permissions) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(last_os_error());
    }
    return set_permissions(fd.get(), permissions);
}

}  // namespace qor::platform
