// Reading a multipart/form-data body (the metadata upload).
//
// The agent writes its body as RFC 2046 allows but the bundled cpp-httplib
// refuses: a CRLF before the first boundary and nothing after the closing one.
// So the server takes the body raw and reads the parts here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qor::devapi {

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content_type;  // "" when the part has none
    std::string content;
};

// `content_type` is the request's header value, which names the boundary.
[[nodiscard]] Result<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                            std::string_view body);

}  // namespace qor::devapi
