/*
 * Checks two text helpers: utf8_lossy, which keeps valid UTF-8 and substitutes U+FFFD for broken
 * parts, and quoted, which renders text as an escaped, double-quoted literal.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace qor {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string replaced(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += kReplacement;
    }
    return out;
}

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8_lossy("\x80\x80"), replaced(2));
    EXPECT_EQ(utf8_lossy("\xE0\x80\x80"), replaced(3));  // overlong: no valid prefix
    // The literal is split because `a` is a hex digit and would join the `\x82` escape.
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "a"),
              replaced(1) + "a");  // truncated sequence
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), replaced(1));
    EXPECT_EQ(utf8_lossy("\xFF"
                         "b"),
              replaced(1) + "b");
}

TEST(Quoted, EscapesLikeDebugText) {
    using namespace std::literals;
    // The sv suffix keeps the full length, so the text after the embedded `\0` is tested too.
    EXPECT_EQ(quoted("a\tb\r\n\0\"\\' \x01\xC3\xA9"
                     "x"sv),
              "\"a\\tb\\r\\n\\0\\\"\\\\' \\u{1}\xC3\xA9x\"");
}

}  // namespace
}  // namespace qor
