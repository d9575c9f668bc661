// Looking at another process's files without changing them or being led
// elsewhere: entries are opened read-only, relative to a directory opened
// once, never through a symbolic link, and only when they are regular files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {

class ReadOnlyDir {
public:
    // nullopt when `path` does not exist; an error when it cannot be opened
    // as a directory.
    [[nodiscard]] static Result<std::optional<ReadOnlyDir>> open(const std::string& path);

    // The bytes of the regular file `name`, or nullopt when there is no such
    // entry. A link, a directory, a device or a FIFO at that name is an error
    // ("{name} is not a regular file; not read"), as is a file over `max_size`.
    [[nodiscard]] Result<std::optional<std::string>> read(const std::string& name,
                                                          std::size_t max_size = kMaxReadSize) const;
    // Whether an entry of that name exists, whatever its kind.
    [[nodiscard]] Result<bool> has(const std::string& name) const;

private:
    ReadOnlyDir(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    UniqueFd fd_;
    std::string path_;
};

}  // namespace qor::platform
