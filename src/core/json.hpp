// The strict JSON reading layer shared by every JSON reader of the agent.
//
// `parse` accepts exactly one value with only white space around it. The
// typed helpers give errors in one style: the problem, then
// " at line L column C". `StructReader` reads a record from an object (keys in
// any order, unknown keys skipped, declared keys at most once) or from an
// array holding every field in declaration order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qor::json {

struct Pos {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
};

struct Member;

// One node of a parsed tree, 24 bytes and trivially copyable: a string or a
// number is a view into the parsed text (or, for a string that held escapes,
// into the document's storage), and children are a run in that storage. A
// Value is valid while its Document and the parsed text are.
struct Value {
    enum class Type : std::uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Type type = Type::Null;
    bool boolean = false;
    std::uint32_t size = 0;  // bytes of a string or number; children of an array or object
    Pos end;                 // where the value ends; errors about the value point here
    const void* data = nullptr;

    [[nodiscard]] bool is_null() const { return type == Type::Null; }
    // The decoded string, or the raw text of a number; empty otherwise.
    [[nodiscard]] std::string_view text() const;
    // Empty unless the value is an array (items) or an object (members).
    [[nodiscard]] std::span<const Value> items() const;
    [[nodiscard]] std::span<const Member> members() const;
};

struct Member {
    const char* key_data = nullptr;
    std::uint32_t key_size = 0;
    Pos key_end;
    Value value;

    [[nodiscard]] std::string_view key() const { return {key_data, key_size}; }
};

inline std::string_view Value::text() const {
    const bool has_text =
        type != Type::Null && type != Type::Bool && type != Type::Array && type != Type::Object;
    return has_text ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
}

inline std::span<const Value> Value::items() const {
    return type == Type::Array ? std::span<const Value>(static_cast<const Value*>(data), size)
                               : std::span<const Value>();
}

inline std::span<const Member> Value::members() const {
    return type == Type::Object ? std::span<const Member>(static_cast<const Member*>(data), size)
                                : std::span<const Member>();
}

// A parsed document: the root value, and the storage its children and
// decoded strings live in. Strings without escapes stay views into the text
// given to `parse`, which must outlive the document.
class Document : public Value {
public:
    Document(Value root, std::unique_ptr<std::pmr::monotonic_buffer_resource> storage)
        : Value(root), storage_(std::move(storage)) {}

private:
    std::unique_ptr<std::pmr::monotonic_buffer_resource> storage_;
};

// What a document may allocate: its nodes take about two to three times the
// bytes of ordinary JSON text, so every valid document up to the largest
// accepted size (10 MiB) fits, while a hostile one (millions of tiny values,
// many keys) fails with "memory limit exceeded" at a few times its size.
inline constexpr std::size_t kMinMemoryLimit = std::size_t{24} * 1024 * 1024;
inline constexpr std::size_t kMemoryLimitPerByte = 4;
[[nodiscard]] constexpr std::size_t default_memory_limit(std::size_t text_size) {
    return std::max(kMinMemoryLimit, kMemoryLimitPerByte * text_size);
}

[[nodiscard]] Result<Document> parse(std::string_view text);
[[nodiscard]] Result<Document> parse(std::string_view text, std::size_t memory_limit);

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
[[nodiscard]] Result<std::span<const Value>> as_array(const Value& value,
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

// Reads the required field `field` into `out` through `convert` (a Value to
// a Result of the field's type): "missing field `f`" or the converter's error.
template <class T, class Convert>
[[nodiscard]] Result<void> read_field(const StructReader& reader, std::string_view field,
                                      const Convert& convert, T& out) {
    auto value = reader.required(field);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto read = convert(**value);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    out = std::move(*read);
    return {};
}

// Writes `text` as a JSON string with standard escaping (", \, \b \t \n \f \r,
// other controls as \u00xx; everything else unchanged).
void write_string(std::string& out, std::string_view text);
// The same escapes without the quotes: a long text can be written in pieces.
void write_escaped(std::string& out, std::string_view text);

}  // namespace qor::json
