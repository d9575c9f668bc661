// Base64 with the standard alphabet (RFC 4648); padding optional on decode.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qor::base64 {

[[nodiscard]] Result<std::string> decode(std::string_view text);
[[nodiscard]] std::string encode(std::string_view bytes);

}  // namespace qor::base64
