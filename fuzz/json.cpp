// The strict JSON layer: any input either parses or fails cleanly; every
// decoded string is UTF-8 and survives write_string and a second parse.
#include "core/json.hpp"

#include "core/text.hpp"
#include "fuzz_common.hpp"

namespace {

using qor::json::Value;

// `write_string` appends a quoted literal to `quoted`, which then has to parse as a whole document
// of its own.
void check_string(std::string_view s) {
    QOR_FUZZ_CHECK(qor::is_utf8(s));
    std::string quoted;
    qor::json::write_string(quoted, s);
    auto again = qor::json::parse(quoted);
    QOR_FUZZ_CHECK(again.has_value());
    QOR_FUZZ_CHECK(again->type == Value::Type::String);
    QOR_FUZZ_CHECK(again->text() == s);
}

// Visits the value and everything nested in it, recursing once per level, so the stack depth
// follows the nesting the parser accepted.
void walk(const Value& v) {
    static_cast<void>(qor::json::describe(v));
    switch (v.type) {
    case Value::Type::String:
        check_string(v.text());
        break;
    case Value::Type::Array:
        for (const Value& item : v.items()) {
            walk(item);
        }
        static_cast<void>(qor::json::as_array(v));
        break;
    case Value::Type::Object:
        for (const auto& m : v.members()) {
            // Keys are decoded strings as well, so they get the same round trip as values.
            check_string(m.key());
            walk(m.value);
        }
        static_cast<void>(qor::json::variant_name(v, "Kind"));
        break;
    case Value::Type::Unsigned:
    case Value::Type::Signed:
    case Value::Type::Float:
        // Each number goes to both widths, so range limits are exercised: 300 fits in 32 bits but
        // not in 8.
        static_cast<void>(qor::json::as_u32(v));
        static_cast<void>(qor::json::as_u8(v));
        break;
    default:
        static_cast<void>(qor::json::as_bool(v));
        break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = qor::fuzz::text(data, size);
    auto doc = qor::json::parse(input);
    if (doc) {
        walk(*doc);
        // The document may be of any type, so a failed open is a normal outcome.
        auto reader = qor::json::StructReader::open(*doc, "Record", {"a", "b", "c"});
        if (reader) {
            static_cast<void>(reader->required("a"));
            static_cast<void>(reader->optional("b"));
        }
    } else {
        static_cast<void>(doc.error().report());
    }
    // Takes the raw input, so bytes the parser refused reach the UTF-8 check too.
    static_cast<void>(qor::is_utf8(input));
    return 0;
}
