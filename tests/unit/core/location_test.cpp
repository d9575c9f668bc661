/*
 * Checks how parse_location sorts text into a URL or a path. Text with a scheme becomes a URL in
 * normalised form, text without one is kept as a path byte for byte, and a URL with a broken host
 * or port is an error rather than a path.
 */
#include "core/location.hpp"

#include <gtest/gtest.h>

namespace qor::url {
namespace {

TEST(ParseLocation, UrlsPathsAndErrors) {
    struct Case {
        std::string text;
        Result<Location> expected;
    };
    const std::vector<Case> cases = {
        {"https://files.example/a/b.bin", Location{Location::Kind::Url, "https://files.example/a/b.bin"}},
        {"HTTPS://Files.Example:443/a b", Location{Location::Kind::Url, "https://files.example/a%20b"}},
        // A drive letter reads as a scheme, so this is a URL, never a path.
        {"C:\\x", Location{Location::Kind::Url, "c:\\x"}},
        {"/data/m.json", Location{Location::Kind::Path, "/data/m.json"}},
        {"relative/dir/../m.json", Location{Location::Kind::Path, "relative/dir/../m.json"}},
        {"", Location{Location::Kind::Path, ""}},
        {"https://[::1/x", fail("invalid IPv6 address")},
        {"https://host:99999/", fail("invalid port number")},
        {"https:///", fail("empty host")},
    };
    for (const auto& c : cases) {
        const auto got = parse_location(c.text);
        // Must stop here on a mismatch, since the branches below read the value or the error of
        // both results.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->kind, c.expected->kind) << c.text;
            EXPECT_EQ(got->value, c.expected->value) << c.text;
        } else {
            EXPECT_EQ(got.error().report(), c.expected.error().report()) << c.text;
        }
    }
}

}  // namespace
}  // namespace qor::url
