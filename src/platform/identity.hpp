// What a path holds, told apart in a way that survives a remount and an
// overlay: a regular file by its content (SHA-256), anything else (a link,
// a directory) by its type and inode number. Never follows a link at the
// path and never waits on a pipe.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace qor::platform {

struct Identity {
    enum class Kind { Missing, Regular, Other };
    Kind kind = Kind::Missing;
    std::string sha256;      // Regular: lower-case hex of the content
    std::uint64_t ino = 0;   // Other
    unsigned file_type = 0;  // Other: the S_IFMT bits

    [[nodiscard]] bool operator==(const Identity&) const = default;
};

// The identity of `path`; Missing when nothing is there. Errors: the OS
// error of a path that exists but cannot be read.
[[nodiscard]] Result<Identity> identify(const std::string& path);

// SHA-256 of a regular file, lower-case hex; the errors of
// `open_regular_file`, or the OS error of a failed read.
[[nodiscard]] Result<std::string> sha256_of_file(const std::string& path);

}  // namespace qor::platform
