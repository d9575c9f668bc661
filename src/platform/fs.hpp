// File-system helpers with errors in the agent's style. OS errors read
// "{description} (os error {code})".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {

// The error for an errno value.
[[nodiscard]] Error os_error(int code);
// The error for the current errno.
[[nodiscard]] Error last_os_error();

// Writes every byte, repeating calls that a signal interrupted.
[[nodiscard]] Result<void> write_all(int fd, std::string_view bytes);

// The largest file the agent reads whole unless a caller says otherwise: the
// reply limit of the device API, so a file never costs more than a reply.
inline constexpr std::size_t kMaxReadSize = 10485760;

// What is left to read of `fd`; "file is larger than {max_size} bytes" beyond the limit.
[[nodiscard]] Result<std::string> read_all(int fd, std::size_t max_size);
// Whole file as bytes; "file is larger than {max_size} bytes" beyond the limit.
[[nodiscard]] Result<std::string> read_file(const std::string& path, std::size_t max_size = kMaxReadSize);
// Whole file as UTF-8 text; "stream did not contain valid UTF-8" otherwise.
[[nodiscard]] Result<std::string> read_text_file(const std::string& path,
                                                 std::size_t max_size = kMaxReadSize);

// Opens `path` for reading as a regular file, never following a link there
// nor waiting on a FIFO: the OS error when it cannot be opened (a link gives
// "Too many levels of symbolic links"), "not a regular file" for anything
// else that opened.
[[nodiscard]] Result<UniqueFd> open_regular_file(const std::string& path);

// write_file_atomic names its temporary file "{path}.tmp{8 hex digits}".
inline constexpr std::string_view kTempInfix = ".tmp";

// Writes `bytes` to a new temporary file beside `path` (created exclusively,
// never through a link, with `mode`), flushes it to disk and renames it over
// `path`, so readers see the old or the new file whole.
[[nodiscard]] Result<void> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode);
// The same, with the bytes handed to `sink` piece by piece by `produce`, so a
// large file need not be built in memory first.
using ByteSink = std::function<Result<void>(std::string_view)>;
[[nodiscard]] Result<void> write_file_atomic(const std::string& path,
                                             const std::function<Result<void>(const ByteSink&)>& produce,
                                             mode_t mode);

// write_file_atomic unless `path` is a regular file that already holds
// exactly `bytes`: an unchanged state costs no write and no flush.
[[nodiscard]] Result<void> write_file_if_changed(const std::string& path, std::string_view bytes,
                                                 mode_t mode);

// Removes the temporary files an interrupted write_file_atomic of
// `{directory}/{base}` left behind, for each base name. Other names are kept.
void remove_temp_files(const std::string& directory, std::span<const std::string_view> bases);

// mkdir -p. Gives the directories it created, outermost first: their names
// are durable only once the directory holding each is flushed.
[[nodiscard]] Result<std::vector<std::string>> create_directories(const std::string& path);

[[nodiscard]] bool exists(const std::string& path);

// Joins two path texts with "/" unless `base` already ends with one.
[[nodiscard]] std::string join(const std::string& base, const std::string& name);

// The directory part of a path ("." for a bare name).
[[nodiscard]] std::string parent_directory(const std::string& path);

// True for an absolute path on this platform.
[[nodiscard]] bool is_absolute(std::string_view path);

// The operating-system family name used in messages.
[[nodiscard]] std::string_view os_name();

}  // namespace qor::platform
