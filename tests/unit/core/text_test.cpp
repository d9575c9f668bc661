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
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "a"),
              replaced(1) + "a");  // truncated sequence
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98"), replaced(1));
    EXPECT_EQ(utf8_lossy("\xFF"
                         "b"),
              replaced(1) + "b");
}

TEST(IsUtf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    static constexpr Case kCases[] = {
        {"", true},
        {"plain", true},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // 2, 3 and 4 bytes
        {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
        {"\x80", false},                                 // lone continuation
        {"\xC0\x80", false},                             // overlong NUL
        {"\xE0\x9F\xBF", false},                         // overlong 3 bytes
        {"\xF0\x8F\xBF\xBF", false},                     // overlong 4 bytes
        {"\xED\xA0\x80", false},                         // surrogate
        {"\xF4\x90\x80\x80", false},                     // past U+10FFFF
        {"ok\xE2\x82", false},                           // cut short at the end
        {"\xE2\x82"
         "a",
         false},  // continuation missing
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(is_utf8(c.bytes), c.valid) << quoted(c.bytes);
    }
}

TEST(Quoted, EscapesLikeDebugText) {
    using namespace std::literals;
    EXPECT_EQ(quoted("a\tb\r\n\0\"\\' \x01\xC3\xA9"
                     "x"sv),
              "\"a\\tb\\r\\n\\0\\\"\\\\' \\u{1}\xC3\xA9x\"");
}

}  // namespace
}  // namespace qor
