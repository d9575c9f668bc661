// The few file operations a download needs, with OS errors in the agent's
// style ("{description} (os error {code})").
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qor::downloader::detail {

// Owns a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    [[nodiscard]] int get() const { return fd_; }
    int release();

private:
    int fd_ = -1;
};

// Creates `path` as a new file for writing, readable by its owner only,
// after removing whatever name was there: a link planted at the path is
// removed, never followed.
[[nodiscard]] Result<UniqueFd> create_fresh(const std::string& path);
// Writes every byte, repeating calls that a signal interrupted.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

[[nodiscard]] Result<UniqueFd> open_for_reading(const std::string& path);
[[nodiscard]] Result<std::uint64_t> file_size(int fd);
// Fills `buffer` from `offset`; fewer bytes only at the end of the file.
// Returns how many were read.
[[nodiscard]] Result<std::size_t> read_at(int fd, std::uint64_t offset, std::span<char> buffer);

// Removes a file; the OS error when that fails.
[[nodiscard]] Result<void> remove_file(const std::string& path);

}  // namespace qor::downloader::detail
