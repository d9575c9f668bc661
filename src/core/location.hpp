// Where content comes from: an absolute URL or a local file path. Used for
// file download locations and for a configured manifest address.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qor::url {

struct Location {
    enum class Kind { Url, Path };
    Kind kind = Kind::Path;
    // The serialized URL, or the path text exactly as given.
    std::string value;

    [[nodiscard]] bool is_url() const { return kind == Kind::Url; }
};

// An absolute URL when `text` parses as one; a local path when the only
// problem is "relative URL without a base"; otherwise the URL parser's error.
// So "C:\x" is a URL with scheme "c", never a path.
[[nodiscard]] Result<Location> parse_location(std::string_view text);

}  // namespace qor::url
