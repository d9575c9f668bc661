// Small text helpers: UTF-8, quoting for log lines, decimal numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qor {

// Debug-quoted form: between double quotes; \t \r \n \0 \" \\ escaped, other
// control characters as \u{hex}; everything else unchanged. Used for paths in
// log lines and for captured script output.
[[nodiscard]] std::string quoted(std::string_view text);

// The length of the well-formed UTF-8 sequence at `bytes[i]`, with its code
// point in `cp`; 0 when the bytes there are not one (overlong forms,
// surrogates and code points past U+10FFFF included).
[[nodiscard]] std::size_t utf8_sequence(std::string_view bytes, std::size_t i, std::uint32_t& cp);

// True when `bytes` is well-formed UTF-8.
[[nodiscard]] bool is_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing every invalid sequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// Outside text made safe for a terminal line: as `utf8_lossy`, then every C0
// and C1 control character and DEL replaced with '?'.
[[nodiscard]] std::string terminal_safe(std::string_view text);

// Unsigned 64-bit decimal text with an optional "+". The first problem found
// is reported: "cannot parse integer from empty string", "invalid digit
// found in string" or "number too large to fit in target type".
[[nodiscard]] Result<std::uint64_t> parse_u64(std::string_view text);

// The value of the hexadecimal digit `c` (either case), or -1.
[[nodiscard]] int hex_digit_value(int c);

// Every "%" followed by two hexadecimal digits becomes the byte they name;
// any other "%" stays. With `plus_as_space` (form encoding) "+" becomes a
// space.
[[nodiscard]] std::string percent_decode(std::string_view in, bool plus_as_space = false);

}  // namespace qor
