/*
 * Classifies text by the outcome of one URL parse: success keeps the parser's serialized href,
 * while one particular error kind turns the unchanged text into a path.
 */
#include "core/location.hpp"

#include "core/url.hpp"

namespace qor::url {

Result<Location> parse_location(std::string_view text) {
    auto parsed = url::parse(text);
    if (parsed) {
        return Location{Location::Kind::Url, std::move(parsed->href)};
    }
    if (parsed.error().kind == url::ParseError::Kind::RelativeUrlWithoutBase) {
        return Location{Location::Kind::Path, std::string(text)};
    }
    return fail(std::move(parsed.error().message));
}

}  // namespace qor::url
