// Whether standard error is a terminal, and how wide it is: the progress
// line is drawn only there, so logs and journals never see it.
#pragma once

#include <cstddef>

namespace qor::platform {

[[nodiscard]] bool stderr_is_terminal();

// Columns of the terminal on standard error; 0 when unknown.
[[nodiscard]] std::size_t stderr_columns();

}  // namespace qor::platform
