// File-system helpers with errors in the agent's style. OS errors read
// "{description} (os error {code})".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qor::platform {

// The error for an errno value.
[[nodiscard]] Error os_error(int code);
// The error for the current errno.
[[nodiscard]] Error last_os_error();

// Whole file as bytes.
[[nodiscard]] Result<std::string> read_file(const std::string& path);
// Whole file as UTF-8 text; "stream did not contain valid UTF-8" otherwise.
[[nodiscard]] Result<std::string> read_text_file(const std::string& path);

// Writes `bytes` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`, so readers see the old or the new file whole.
[[nodiscard]] Result<void> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode);

// mkdir -p.
[[nodiscard]] Result<void> create_directories(const std::string& path);

[[nodiscard]] bool exists(const std::string& path);

// Joins two path texts with "/" unless `base` already ends with one.
[[nodiscard]] std::string join(const std::string& base, const std::string& name);

// True for an absolute path on this platform.
[[nodiscard]] bool is_absolute(std::string_view path);

// The operating-system family name used in messages.
[[nodiscard]] std::string_view os_name();

}  // namespace qor::platform
