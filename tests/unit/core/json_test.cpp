/*
 * Checks the JSON parser, the readers built on its values and the string writer, largely by
 * comparing exact error texts. Parsed values keep their source position, so StructReader and the
 * typed accessors can still name a line and column after parsing. StructReader presents an object
 * or an array as the same list of named fields.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace qor::json {
namespace {

// Folds both outcomes into one string, so accepted input can sit in the same table as `ok`.
std::string parse_error(std::string_view text) {
    auto v = parse(text);
    return v ? std::string("ok") : v.error().message();
}

// Columns count from 1 and point at the offending character: in `[1,]` the `]` is the fourth. At
// the end of input the column is the number of characters read on that line, hence 0 for empty
// text.
TEST(JsonParse, SyntaxErrorsNameLineAndColumn) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\n  \"a\": tru}", "expected ident at line 2 column 11"},
        {"[01]", "invalid number at line 1 column 3"},
        {"{\"a\":\"x", "EOF while parsing a string at line 1 column 7"},
        {"\"\\q\"", "invalid escape at line 1 column 3"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"  {}  \n ", "ok"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_error(text), expected) << text;
    }
}

TEST(JsonParse, DecodesEscapesAndSurrogatePairs) {
    // The surrogate pair combines to U+1F600, as 0x10000 + (0x3D << 10) + 0x200, which takes four
    // bytes in UTF-8.
    auto v = parse(R"("a\n\u00e9\ud83d\ude00\/")");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->text(), "a\n\xC3\xA9\xF0\x9F\x98\x80/");
    EXPECT_FALSE(parse("\"\xff\""));
}

TEST(JsonParse, DeepNestingIsRefusedNotCrashing) {
    // Recursing once per bracket without a depth limit could exhaust the stack. The 100 levels
    // used in the next test must still parse.
    const std::string deep(100000, '[');
    EXPECT_FALSE(parse(deep));
}

TEST(JsonParse, MemoryLimitCoversEveryShapeOfDocument) {
    const std::string huge_string = "\"" + std::string(300000, 'x') + "\"";
    std::string many_values = "[0";
    std::string many_keys = "{\"k0\":0";
    for (int i = 1; i < 20000; ++i) {
        many_values += ",0";
        many_keys += ",\"k" + std::to_string(i) + "\":0";
    }
    many_values += "]";
    many_keys += "}";
    const std::string nested = std::string(100, '[') + std::string(100, ']');
    const std::pair<std::string, bool> cases[] = {
        {many_values, false},
        {many_keys, false},
        {"[" + std::string(40000, ' ') + "[],[[]]," + many_values + "]", false},
        {huge_string, true},  // one allocation of its own size
        {nested, true},       // a few small vectors
        {"{\"a\":[1,2,3]}", true},
    };
    // many_values is 40001 bytes of text yet must exceed this limit, so what counts is the memory
    // of the parsed values, not the input length.
    constexpr std::size_t kLimit = 400000;
    for (const auto& [text, fits] : cases) {
        const auto parsed = parse(text, kLimit);
        EXPECT_EQ(parsed.has_value(), fits) << text.substr(0, 40);
        if (!fits && !parsed) {
            EXPECT_TRUE(parsed.error().message().starts_with("memory limit exceeded at line 1 column "))
                << parsed.error().message();
        }
    }
}

TEST(StructReader, ObjectRules) {
    auto doc = parse(R"({"b":"x","zz":[1,{"q":2}],"a":null})");
    ASSERT_TRUE(doc);
    auto r = StructReader::open(*doc, "T", {"a", "b", "c"});
    ASSERT_TRUE(r);
    // get hands out the stored null, while optional turns a null value into nullptr. The unknown
    // key `zz` is ignored.
    EXPECT_NE(r->get("a"), nullptr);
    EXPECT_EQ(r->optional("a"), nullptr);
    EXPECT_EQ(r->get("b")->text(), "x");
    // Column 35 is the closing brace, where the object ended without the field.
    EXPECT_EQ(r->required("c").error().message(), "missing field `c` at line 1 column 35");

    auto dup = parse(R"({"a":"1","a":"2"})");
    EXPECT_EQ(StructReader::open(*dup, "T", {"a"}).error().message(),
              "duplicate field `a` at line 1 column 12");
}

// Elements are matched to field names by position, so the lengths must agree.
TEST(StructReader, ArrayFormNeedsEveryField) {
    auto doc = parse(R"(["x", null])");
    auto r = StructReader::open(*doc, "T", {"a", "b"});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get("a")->text(), "x");
    EXPECT_EQ(StructReader::open(*doc, "T", {"a", "b", "c"}).error().message(),
              "invalid length 2, expected struct T with 3 elements at line 1 column 11");
}

TEST(TypedValues, TypeErrorsNameFoundAndExpected) {
    auto doc = parse(R"([300, -1, 4294967296, "s", true, null, 1.5])");
    // The columns below are those of a value's last character: `300` spans columns 2 to 4.
    const auto items = doc->items();
    EXPECT_EQ(as_string(items[0]).error().message(),
              "invalid type: integer `300`, expected a string at line 1 column 4");
    // An integer outside the target's range is an invalid value, not an invalid type; 4294967296
    // is one above the u32 maximum.
    EXPECT_EQ(as_u32(items[1]).error().message(),
              "invalid value: integer `-1`, expected u32 at line 1 column 8");
    EXPECT_EQ(as_u32(items[2]).error().message(),
              "invalid value: integer `4294967296`, expected u32 at line 1 column 20");
    EXPECT_EQ(as_bool(items[3]).error().message(),
              "invalid type: string \"s\", expected a boolean at line 1 column 25");
    EXPECT_EQ(as_string(items[5]).error().message(),
              "invalid type: null, expected a string at line 1 column 37");
    EXPECT_EQ(as_u8(items[6]).error().message(),
              "invalid type: floating point `1.5`, expected u8 at line 1 column 42");
    EXPECT_EQ(*as_bool(items[4]), true);
}

TEST(JsonWrite, EscapesOnlyWhatIsRequired) {
    std::string out;
    write_string(out, std::string("\"\\\b\t\n\f\r\x01\x1f/\x7f\xC3\xA9", 13));
    EXPECT_EQ(out, "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\x7f\xC3\xA9\"");
}

}  // namespace
}  // namespace qor::json
