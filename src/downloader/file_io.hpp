// The few file operations a download needs, with OS errors in the agent's
// style ("{description} (os error {code})").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::downloader::detail {

using platform::UniqueFd;
using platform::write_all;

// Creates `path` as a new file for writing, readable by its owner only,
// after removing whatever name was there: a link planted at the path is
// removed, never followed.
[[nodiscard]] Result<UniqueFd> create_fresh(const std::string& path);

[[nodiscard]] Result<UniqueFd> open_for_reading(const std::string& path);
[[nodiscard]] Result<std::uint64_t> file_size(int fd);
// Up to `length` bytes from `offset`; fewer only at the end of the file.
[[nodiscard]] Result<std::string> read_at(int fd, std::uint64_t offset, std::uint64_t length);

// Removes a file; the OS error when that fails.
[[nodiscard]] Result<void> remove_file(const std::string& path);

}  // namespace qor::downloader::detail
