// Small text helpers shared by log messages and error texts.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// Debug-quoted form: between double quotes; \t \r \n \0 \" \\ escaped, other
// control characters as \u{hex}; everything else unchanged. Used for paths in
// log lines and for captured script output.
[[nodiscard]] std::string quoted(std::string_view text);

// Decodes `bytes` as UTF-8, replacing every invalid sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Outside text made safe for a terminal line: as `utf8_lossy`, then every C0
// and C1 control character and DEL replaced with '?'.
[[nodiscard]] std::string terminal_safe(std::string_view text);

}  // namespace qor
