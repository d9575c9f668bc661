/*
 * Runs a table of byte strings through encode and back through decode, so a row checks both
 * directions. The rows end in two, one or no `=`, and `\xFF\xFE\x80` giving `//6A` fixes the
 * alphabet with `/`.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace qor::base64 {
namespace {

TEST(Base64, EncodesAndDecodesEveryPaddingAndHighBytes) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {"\xFF\xFE\x80", "//6A"},
        {std::string("\x00\xF0", 2), "APA="},
        {"\xC3\xA9\xF0\x9F\x98\x80", "w6nwn5iA"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(encode(bytes), text);
        EXPECT_EQ(decode(text).value(), bytes) << text;
    }
}

}  // namespace
}  // namespace qor::base64
