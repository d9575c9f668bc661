// The few file operations a download needs, with OS errors in the agent's
// style ("{description} (os error {code})").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// Opens an existing file to go on writing it, only when it is a regular file
// (a link is never followed) owned by this user with no other name, and
// holds at least `keep` bytes; cuts it to `keep` bytes and puts the write
// position there. nullopt when the file is absent or unfit.
[[nodiscard]] std::optional<UniqueFd> reopen_owned(const std::string& path, std::uint64_t keep);
// The content of a small regular file owned by this user, read without
// following a link or waiting on a pipe; nullopt for anything else or
// anything over `max_size` bytes.
[[nodiscard]] std::optional<std::string> read_owned(const std::string& path, std::size_t max_size);
// A second descriptor of the same open file.
[[nodiscard]] Result<UniqueFd> duplicate(int fd);

[[nodiscard]] Result<UniqueFd> open_for_reading(const std::string& path);
[[nodiscard]] Result<std::uint64_t> file_size(int fd);
// Fills `buffer` from `offset`; fewer bytes only at the end of the file.
// Returns how many were read.
[[nodiscard]] Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer);
// Up to `length` bytes from `offset`; fewer only at the end of the file.
[[nodiscard]] Result<std::string> read_at(int fd, std::uint64_t offset, std::size_t length);

// The smaller of a count of file bytes and a buffer's size, as a buffer size
// (a file's counts are 64-bit where a buffer's size may be 32).
[[nodiscard]] constexpr std::size_t at_most(std::uint64_t bytes, std::size_t limit) {
    return bytes < limit ? static_cast<std::size_t>(bytes) : limit;
}

// A staging file and the bytes it is about to take.
struct Need {
    std::string staging;
    std::uint64_t bytes = 0;
};
// Whether the file systems holding these staging files (or their nearest
// existing directories) have room for them, summed per file system. Fails
// with "not enough space on the file system at {mount point} for {staging
// file, or "the release" for several}: {n} bytes needed, {n} free, {n}
// missing". A file system that cannot be measured is not refused here.
[[nodiscard]] Result<void> ensure_room(const std::vector<Need>& needs);
[[nodiscard]] Result<void> ensure_room(const std::string& staging, std::uint64_t bytes);

// Removes a file; the OS error when that fails.
[[nodiscard]] Result<void> remove_file(const std::string& path);
// Removes a file if it is there; other failures are ignored.
void remove_if_present(const std::string& path);

}  // namespace qor::downloader::detail
