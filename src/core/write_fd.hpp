// The one loop that writes a buffer to a file descriptor. It sits in core
// because the logger, below every other module, needs it too; everything
// above the logger calls platform::write_all, which turns the errno into an
// error value.
#pragma once

#include <string_view>

namespace qor {

// Writes every byte, repeating calls that a signal interrupted. Returns 0,
// or the errno of the write that failed.
[[nodiscard]] int write_fd(int fd, std::string_view bytes);

}  // namespace qor
