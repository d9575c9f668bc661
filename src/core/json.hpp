// The strict JSON reading layer shared by every JSON reader of the agent.
//
// `parse` accepts exactly one value with only white space around it. The
// typed helpers give errors in one style: the problem, then
// " at line L column C". `StructReader` reads a record from an object (keys in
// any order, unknown keys skipped, declared keys at most once) or from an
// array holding every field in declaration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qor::json {

struct Pos {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Member;

struct Value {
    enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    std::string text;  // decoded string, or the raw text of a number
    std::vector<Value> items;
    std::vector<Member> members;
    Pos end;  // where the value ends; errors about the value point here

    [[nodiscard]] bool is_null() const { return type == Type::Null; }
};

struct Member {
    std::string key;
    Pos key_end;
    Value value;
};

// What a parsed document may allocate by default: a manifest of the largest
// accepted size (10 MiB of text) in ordinary shapes fits, while a hostile one
// (millions of tiny values, many keys) fails with "memory limit exceeded"
// instead of growing the process by a hundred times its size.
inline constexpr std::size_t kDefaultMemoryLimit = std::size_t{24} * 1024 * 1024;

[[nodiscard]] Result<Value> parse(std::string_view text, std::size_t memory_limit = kDefaultMemoryLimit);

// Error builders; each appends the position.
[[nodiscard]] Error at(const Pos& pos, std::string_view message);
[[nodiscard]] Error invalid_type(const Value& value, std::string_view expected);
[[nodiscard]] Error invalid_value(const Value& value, std::string_view expected);
[[nodiscard]] Error unknown_variant(const Value& value, std::string_view got,
                                    std::initializer_list<std::string_view> expected);
// How the reader's error messages name the value they refuse: "integer `3`",
// "string \"a\"", "map", ... (part of the messages users see and scripts match).
[[nodiscard]] std::string describe(const Value& value);

[[nodiscard]] Result<std::string> as_string(const Value& value, std::string_view expected = "a string");
[[nodiscard]] Result<bool> as_bool(const Value& value);
[[nodiscard]] Result<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max,
                                                std::string_view type_name);
[[nodiscard]] Result<std::uint32_t> as_u32(const Value& value);
[[nodiscard]] Result<std::uint8_t> as_u8(const Value& value);
[[nodiscard]] Result<const std::vector<Value>*> as_array(const Value& value,
                                                         std::string_view expected = "a sequence");
// Absent (nullptr) or null gives nullopt.
[[nodiscard]] Result<std::optional<std::string>> as_optional_string(const Value* value);
[[nodiscard]] Result<std::optional<bool>> as_optional_bool(const Value* value);

// The name of a unit enum variant given as "Name" or {"Name": null}.
[[nodiscard]] Result<std::string> variant_name(const Value& value, std::string_view enum_name);

class StructReader {
public:
    // `name` is the record's type name as used in messages ("Config").
    [[nodiscard]] static Result<StructReader> open(const Value& value, std::string_view name,
                                                   std::initializer_list<std::string_view> fields);
    [[nodiscard]] static Result<StructReader> open(const Value& value, std::string_view name,
                                                   std::span<const std::string_view> fields);

    // The field's value (possibly null), or nullptr when absent.
    [[nodiscard]] const Value* get(std::string_view field) const;
    // The field's value; "missing field `f`" when absent.
    [[nodiscard]] Result<const Value*> required(std::string_view field) const;
    // nullptr when the field is absent or null.
    [[nodiscard]] const Value* optional(std::string_view field) const;

private:
    StructReader() = default;
    std::vector<std::string_view> fields_;
    std::vector<const Value*> slots_;
    Pos end_;
};

// Writes `text` as a JSON string with standard escaping (", \, \b \t \n \f \r,
// other controls as \u00xx; everything else unchanged).
void write_string(std::string& out, std::string_view text);

}  // namespace qor::json
