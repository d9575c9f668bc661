// What a path is before an install (never following a link at the path
// itself) and the permissions an installed file takes. Modes are only ever
// set on an open file, so a link planted at a path is never followed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.hpp"

namespace qor::platform {

struct Permissions {
    unsigned mode = 0;  // permission bits incl. set-id and sticky (07777)
    // Owner and group to give the file; unset keeps the file's own.
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
};

// One path as lstat sees it.
struct PathInfo {
    bool is_link = false;
    bool is_directory = false;
    unsigned mode = 0;  // 07777 bits
    dev_t dev = 0;
    ino_t ino = 0;
    uid_t uid = 0;
    gid_t gid = 0;

    // The same file (not merely the same content) as `other`.
    [[nodiscard]] bool same_file(dev_t other_dev, ino_t other_ino) const {
        return dev == other_dev && ino == other_ino;
    }
};

// lstat of `path`; the OS error when it cannot be inspected, e.g. "No such
// file or directory (os error 2)".
[[nodiscard]] Result<PathInfo> inspect(const std::string& path);

// The permissions a file put in place of `before` keeps: mode, owner and
// group of the file it replaces, or the default mode when that was a link.
[[nodiscard]] Permissions permissions_to_keep(const PathInfo& before);

// Gives the open file `fd` the permissions: owner and group first (which
// clears set-ID bits), then the mode. When the owner or group cannot be
// given, the mode is set without its set-user-ID and set-group-ID bits, so
// no one gains a privilege the replaced file did not grant, and the error
// of the owner change is returned.
[[nodiscard]] Result<void> set_permissions(int fd, const Permissions& permissions);

// Gives the directory at `path` the permissions; a link there is refused.
[[nodiscard]] Result<void> set_directory_permissions(const std::string& path, const Permissions& permissions);

}  // namespace qor::platform
