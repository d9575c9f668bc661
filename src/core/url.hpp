// The URL layer the agent needs, following the WHATWG URL Standard: parsing
// an absolute URL (and telling a relative reference without a base apart
// from other failures), host and port, query, and form encoding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qor::url {

struct Url {
    std::string href;    // serialized URL
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::string host;                     // serialized host; empty when none
    std::optional<std::uint16_t> port;    // absent when default or not given
    std::string path;                     // serialized path
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
};

struct ParseError {
    enum class Kind { RelativeUrlWithoutBase, Other };
    Kind kind = Kind::Other;
    std::string message;  // e.g. "relative URL without a base", "invalid port number"
};

[[nodiscard]] std::expected<Url, ParseError> parse(std::string_view text);

// application/x-www-form-urlencoded serialisation of name/value pairs.
[[nodiscard]] std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace qor::url
