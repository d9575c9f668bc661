// A file's permissions (POSIX mode bits), captured before an install and
// put back afterwards.
#pragma once

#include <string>

#include "core/error.hpp"

namespace qor::platform {

struct Permissions {
    unsigned mode = 0;  // permission bits incl. set-id and sticky (07777)
};

// The permissions of `path` (symbolic links followed); the OS error when
// the path cannot be inspected, e.g. "No such file or directory (os error 2)".
[[nodiscard]] Result<Permissions> read_permissions(const std::string& path);

// Gives `path` the captured permissions.
[[nodiscard]] Result<void> set_permissions(const std::string& path, const Permissions& permissions);

}  // namespace qor::platform
