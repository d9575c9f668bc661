/*
 * Parses JSON text into a tree of values, gives callers type-checked access to that tree, and
 * escapes strings for output. The parser works by recursive descent and tracks line and column for
 * its messages. Numbers and strings without escapes stay views into the text, while arrays,
 * objects and decoded strings go into one arena that the document takes over, so the text must
 * outlive the document. Memory is charged against a budget fixed before parsing starts. The
 * conversion functions and the struct reader then turn values into C++ types or into errors that
 * carry a position.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/text.hpp"

namespace qor::json {
namespace {

// Bounds the recursion between parse_value and the container parsers. The outermost container has
// depth 1, so 128 nested brackets are accepted and the 129th is refused.
constexpr int kMaxDepth = 128;

// Numbers are kept as their text and read when asked for; the parser has
// checked that the text is a number of the value's type.
template <class Integer>
std::optional<Integer> integer_of(std::string_view number) {
    Integer n = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
    // from_chars stops at the first character it cannot use, so the end check refuses a partly
    // read text such as `1.5`; ec covers values out of range.
    if (ec != std::errc() || end != number.data() + number.size()) {
        return std::nullopt;
    }
    return n;
}

// from_chars takes no minus sign for an unsigned type, so "-0" gives nullopt here although the
// parser types it Unsigned. Readers of Unsigned values rely on value_or(0) to turn that into 0.
std::optional<std::uint64_t> unsigned_of(std::string_view number) {
    return integer_of<std::uint64_t>(number);
}

std::optional<std::int64_t> signed_of(std::string_view number) {
    return integer_of<std::int64_t>(number);
}

// strtod needs a terminating NUL, which a view into the middle of the text lacks, hence the copy.
// A number too large for a double comes back as infinity, which parse_number tests for.
double float_of(std::string_view number) {
    return std::strtod(std::string(number).c_str(), nullptr);
}

// State of a single parse. An instance serves one parse_document call, because success moves the
// storage out and failure leaves unfinished runs on the scratch stacks.
class Parser {
public:
    Parser(std::string_view text, std::size_t memory_limit)
        : text_(text),
          budget_(memory_limit),
          storage_(std::make_unique<std::pmr::monotonic_buffer_resource>()) {}

    Result<Document> parse_document() {
        auto value = parse_value(0);
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        skip_ws();
        // One value must fill the whole text apart from whitespace: `[1] x` fails with "trailing
        // characters" at column 5.
        if (idx_ < text_.size()) {
            return std::unexpected(at(peek_pos(), "trailing characters"));
        }
        // The value points into the storage, so both go to the document together. The scratch
        // stacks are no longer needed, since each closed container has moved its run out.
        return Document(*value, std::move(storage_));
    }

private:
    std::string_view text_;
    std::size_t idx_ = 0;
    std::uint32_t line_ = 1;
    // Index of the first byte of the current line. Columns are differences from it, so they count
    // bytes and not characters.
    std::size_t line_start_ = 0;
    // Bytes the tree may still allocate. Every allocation is charged and
    // nothing is refunded, so the tree never holds more than the limit, even
    // while a scratch stack grows.
    std::size_t budget_;
    // Held by pointer so that ownership can pass to the document while the blocks the tree points
    // into stay where they are.
    std::unique_ptr<std::pmr::monotonic_buffer_resource> storage_;
    // Children of the arrays and objects still open; each run moves into
    // the storage, contiguous, when its container closes.
    std::vector<Value> open_items_;
    std::vector<Member> open_members_;

    // Compares before subtracting because budget_ is unsigned and would otherwise wrap to a huge
    // value. A refused charge leaves the budget as it was.
    [[nodiscard]] bool charge(std::size_t bytes) {
        if (bytes > budget_) {
            return false;
        }
        budget_ -= bytes;
        return true;
    }

    // Grows a scratch stack before it is full, under the budget.
    template <class T>
    [[nodiscard]] bool make_room(std::vector<T>& stack) {
        if (stack.size() < stack.capacity()) {
            return true;
        }
        // Capacity goes 16, 32, 64 and so on. Growing from 16 to 32 brings the total charged to 48
        // elements, which is what the two buffers occupy together during the move.
        const std::size_t next = stack.capacity() == 0 ? 16 : stack.capacity() * 2;
        // The old buffer lives until the new one is filled: charge both.
        if (!charge(next * sizeof(T))) {
            return false;
        }
        stack.reserve(next);
        return true;
    }

    // Moves the run of `stack` from `first` on into the storage.
    template <class T>
    [[nodiscard]] const T* keep(std::vector<T>& stack, std::size_t first) {
        // The run belongs to the container now closing; what lies below `first` belongs to the
        // containers around it. In `[1,[2,3]]` the inner array starts at index 1, so closing it
        // moves out 2 and 3 and leaves 1 on the stack.
        const std::size_t count = stack.size() - first;
        if (!charge(count * sizeof(T))) {
            return nullptr;
        }
        void* raw = storage_->allocate(count * sizeof(T), alignof(T));
        T* out = static_cast<T*>(raw);
        // The arena hands out raw memory, so the elements are constructed in place rather than
        // assigned.
        std::uninitialized_copy(stack.begin() + static_cast<std::ptrdiff_t>(first), stack.end(), out);
        stack.resize(first);
        return out;
    }

    // A decoded string copied into the storage.
    [[nodiscard]] const char* keep(std::string_view decoded) {
        if (!charge(decoded.size())) {
            return nullptr;
        }
        char* out = static_cast<char*>(storage_->allocate(std::max<std::size_t>(decoded.size(), 1), 1));
        std::copy(decoded.begin(), decoded.end(), out);
        return out;
    }

    std::unexpected<Error> too_large() const { return fail_peek("memory limit exceeded"); }

    [[nodiscard]] bool eof() const { return idx_ >= text_.size(); }
    [[nodiscard]] char peek() const { return text_[idx_]; }

    // Position after everything consumed so far.
    [[nodiscard]] Pos pos() const { return Pos{line_, column(idx_)}; }
    // Position of the character about to be read.
    [[nodiscard]] Pos peek_pos() const { return Pos{line_, column(idx_ + 1)}; }
    // Texts are far below 4 GiB (the budget sees to that).
    [[nodiscard]] std::uint32_t column(std::size_t index) const {
        // With `[1 2]` the parser stops before the `2` at index 3, so peek_pos() gives column 4
        // and pos() gives column 3.
        return static_cast<std::uint32_t>(index - line_start_);
    }

    std::unexpected<Error> fail_here(std::string_view message) const {
        return std::unexpected(at(pos(), message));
    }
    std::unexpected<Error> fail_peek(std::string_view message) const {
        return std::unexpected(at(peek_pos(), message));
    }

    // Lines are counted only here. That is enough because a raw newline inside a string is refused
    // as a control character, and nothing else steps over one.
    void skip_ws() {
        while (!eof()) {
            const char c = peek();
            if (c == '\n') {
                ++line_;
                ++idx_;
                line_start_ = idx_;
            } else if (c == ' ' || c == '\t' || c == '\r') {
                ++idx_;
            } else {
                return;
            }
        }
    }

    // Picks the parser from the first character after whitespace. Each one leaves idx_ just past
    // its value and sets `end` to the position of the value's last character, which later type
    // errors report.
    Result<Value> parse_value(int depth) {
        skip_ws();
        if (eof()) {
            return fail_here("EOF while parsing a value");
        }
        switch (peek()) {
        case 'n':
            return parse_literal("null", Value::Type::Null, false);
        case 't':
            return parse_literal("true", Value::Type::Bool, true);
        case 'f':
            return parse_literal("false", Value::Type::Bool, false);
        case '"': {
            // parse_string_body expects idx_ on the first character after the opening quote.
            ++idx_;
            Value v;
            v.type = Value::Type::String;
            auto s = parse_string_body();
            if (!s) {
                return std::unexpected(std::move(s.error()));
            }
            v.data = s->data();
            v.size = static_cast<std::uint32_t>(s->size());
            v.end = pos();
            return v;
        }
        case '[':
            // The bracket is left unread, so a depth error can point at it; parse_array and
            // parse_object step over it themselves.
            return parse_array(depth + 1);
        case '{':
            return parse_object(depth + 1);
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                return parse_number();
            }
            return fail_peek("expected value");
        }
    }

    // Compares character by character so that a cut-off word and a wrong one get different errors:
    // `nul` is an unexpected end, `nulx` is "expected ident" at column 4. Letters after a full
    // word are left for the caller to refuse.
    Result<Value> parse_literal(std::string_view word, Value::Type type, bool b) {
        for (char expected : word) {
            if (eof()) {
                return fail_here("EOF while parsing a value");
            }
            if (peek() != expected) {
                return fail_peek("expected ident");
            }
            ++idx_;
        }
        Value v;
        v.type = type;
        v.boolean = b;
        v.end = pos();
        return v;
    }

    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    // Checks the JSON number grammar by hand and stores only the text and its type. The later
    // conversions depend on this check, since they report no syntax errors of their own.
    Result<Value> parse_number() {
        const std::size_t start = idx_;
        const bool negative = peek() == '-';
        if (negative) {
            ++idx_;
        }
        if (eof()) {
            return fail_here("EOF while parsing a value");
        }
        if (!is_digit(peek())) {
            return fail_peek("invalid number");
        }
        // A leading zero must stand alone before any point or exponent, so `0.5` is accepted and
        // `01` is refused at column 2.
        if (peek() == '0') {
            ++idx_;
            if (!eof() && is_digit(peek())) {
                return fail_peek("invalid number");
            }
        } else {
            while (!eof() && is_digit(peek())) {
                ++idx_;
            }
        }
        bool is_float = false;
        if (!eof() && peek() == '.') {
            is_float = true;
            ++idx_;
            // At least one digit must follow the point. `1.` at the end of the text is reported as
            // an unexpected end, `1.x` as an invalid number.
            if (eof() || !is_digit(peek())) {
                return eof() ? fail_here("EOF while parsing a value") : fail_peek("invalid number");
            }
            while (!eof() && is_digit(peek())) {
                ++idx_;
            }
        }
        if (!eof() && (peek() == 'e' || peek() == 'E')) {
            is_float = true;
            ++idx_;
            if (!eof() && (peek() == '+' || peek() == '-')) {
                ++idx_;
            }
            if (eof() || !is_digit(peek())) {
                return eof() ? fail_here("EOF while parsing a value") : fail_peek("invalid number");
            }
            while (!eof() && is_digit(peek())) {
                ++idx_;
            }
        }
        const std::string_view number = text_.substr(start, idx_ - start);
        Value v;
        v.data = number.data();
        v.size = static_cast<std::uint32_t>(number.size());
        v.end = pos();
        // An integer too large for 64 bits is not an error: 18446744073709551616 is one past the
        // unsigned maximum and falls through to become a Float.
        if (!is_float) {
            if (auto type = integer_type(number, negative)) {
                v.type = *type;
                return v;
            }
        }
        // Catches numbers such as `1e400` while the position is still at hand, so a Float in the
        // tree always reads back as finite.
        if (std::isinf(float_of(number))) {
            return std::unexpected(at(v.end, "number out of range"));
        }
        v.type = Value::Type::Float;
        return v;
    }

    // The integer type that holds the number, if one does ("-0" is unsigned).
    static std::optional<Value::Type> integer_type(std::string_view number, bool negative) {
        if (negative) {
            const auto n = signed_of(number);
            if (!n) {
                return std::nullopt;
            }
            // Signed therefore means strictly negative, and as_unsigned can refuse that type
            // without looking at the number.
            return *n == 0 ? Value::Type::Unsigned : Value::Type::Signed;
        }
        if (!unsigned_of(number)) {
            return std::nullopt;
        }
        return Value::Type::Unsigned;
    }

    // Reads exactly four hex digits, most significant first, so the result is at most 0xFFFF:
    // `00e9` gives 0xE9.
    Result<std::uint32_t> parse_hex4() {
        std::uint32_t n = 0;
        for (int i = 0; i < 4; ++i) {
            if (eof()) {
                return fail_here("EOF while parsing a string");
            }
            const int h = hex_digit_value(peek());
            if (h < 0) {
                return fail_peek("invalid escape");
            }
            ++idx_;
            n = n * 16 + static_cast<std::uint32_t>(h);
        }
        return n;
    }

    // The thresholds are the largest values that fit in one, two and three bytes. 0xE9 becomes C3
    // A9, for example. Callers pass no surrogates, because parse_unicode_escape either pairs them
    // or fails.
    static void append_utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    Result<std::uint32_t> parse_unicode_escape() {
        auto first = parse_hex4();
        if (!first) {
            return first;
        }
        const std::uint32_t hi = *first;
        // A low surrogate is valid only as the second half of a pair, so it cannot come first.
        if (hi >= 0xDC00 && hi <= 0xDFFF) {
            return fail_here("lone leading surrogate in hex escape");
        }
        if (hi < 0xD800 || hi > 0xDBFF) {
            return hi;
        }
        // substr may return fewer than two characters near the end of the text; the comparison
        // then fails, and eof() selects the message.
        if (text_.substr(idx_, 2) != "\\u") {
            return eof() ? fail_here("EOF while parsing a string")
                         : fail_here("unexpected end of hex escape");
        }
        idx_ += 2;
        auto second = parse_hex4();
        if (!second) {
            return second;
        }
        if (*second < 0xDC00 || *second > 0xDFFF) {
            return fail_here("lone leading surrogate in hex escape");
        }
        return 0x10000 + ((hi - 0xD800) << 10) + (*second - 0xDC00);
    }

    // Reads one UTF-8 sequence starting at idx_ (first byte >= 0x80).
    bool take_utf8(std::string& out) {
        // utf8_sequence also delivers the code point, but only the length is used, since the bytes
        // are copied unchanged.
        std::uint32_t cp = 0;
        const std::size_t len = utf8_sequence(text_, idx_, cp);
        if (len == 0) {
            return false;
        }
        out.append(text_.substr(idx_, len));
        idx_ += len;
        return true;
    }

    // The decoded text is never longer than its quoted form, so one
    // allocation of that size holds it.
    [[nodiscard]] std::size_t raw_string_length() const {
        std::size_t i = idx_;
        while (i < text_.size() && text_[i] != '"') {
            // Skipping two characters at a backslash keeps an escaped quote from ending the count.
            // In `a\"b"` the body is 4 characters long and decodes to 3.
            i += text_[i] == '\\' ? 2U : 1U;
        }
        // A backslash as the last character of the text pushes i one past the end, so it is
        // capped. The missing quote is reported by the decoding loop.
        return std::min(i, text_.size()) - idx_;
    }

    // A string without escapes is a view into the text; one with escapes is
    // decoded into the storage.
    Result<std::string_view> parse_string_body() {
        const std::size_t start = idx_;
        while (!eof()) {
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++idx_;
                return text_.substr(start, idx_ - 1 - start);
            }
            if (c == '\\') {
                // Goes back to the first character so that the decoder sees the whole body,
                // including the plain part already scanned.
                idx_ = start;
                return parse_escaped_string_body();
            }
            // JSON requires control characters to be escaped, so a raw tab or newline inside a
            // string is an error.
            if (c < 0x20) {
                return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                std::uint32_t cp = 0;
                const std::size_t len = utf8_sequence(text_, idx_, cp);
                if (len == 0) {
                    return fail_peek("invalid unicode code point");
                }
                idx_ += len;
                continue;
            }
            ++idx_;
        }
        return fail_here("EOF while parsing a string");
    }

    Result<std::string_view> parse_escaped_string_body() {
        auto decoded = decode_string_body();
        if (!decoded) {
            return std::unexpected(std::move(decoded.error()));
        }
        // The decoded text lives in a local string, so it must be copied into the storage before a
        // view of it can be returned.
        const char* kept = keep(*decoded);
        if (kept == nullptr) {
            return too_large();
        }
        return std::string_view(kept, decoded->size());
    }

    Result<std::string> decode_string_body() {
        std::string out;
        out.reserve(raw_string_length());
        // Charges the capacity actually obtained, which may exceed the length asked for. Together
        // with the copy made by keep(), an escaped string is charged twice.
        if (!charge(out.capacity())) {
            return too_large();
        }
        while (true) {
            if (eof()) {
                return fail_here("EOF while parsing a string");
            }
            const auto c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++idx_;
                return out;
            }
            if (c < 0x20) {
                return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c >= 0x80) {
                if (!take_utf8(out)) {
                    return fail_peek("invalid unicode code point");
                }
                continue;
            }
            // Consumed before the test, so the plain characters and the backslash share this step.
            // Quotes, control characters and non-ASCII bytes have already been dealt with above.
            ++idx_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (eof()) {
                return fail_here("EOF while parsing a string");
            }
            const char e = peek();
            // Consumed before the switch, so an unknown escape is reported at the column of the
            // letter after the backslash, and a `u` leaves idx_ on its first hex digit.
            ++idx_;
            switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                auto cp = parse_unicode_escape();
                if (!cp) {
                    return std::unexpected(std::move(cp.error()));
                }
                append_utf8(out, *cp);
                break;
            }
            default:
                return fail_here("invalid escape");
            }
        }
    }

    Result<Value> parse_array(int depth) {
        // Checked before anything is consumed, so the error points at the bracket that went too
        // deep.
        if (depth > kMaxDepth) {
            return fail_peek("recursion limit exceeded");
        }
        ++idx_;
        Value v;
        v.type = Value::Type::Array;
        skip_ws();
        // An empty array returns early with size and data at their defaults. keep() is thus never
        // asked for an empty run, and a null result from it can only mean that the budget ran out.
        if (!eof() && peek() == ']') {
            ++idx_;
            v.end = pos();
            return v;
        }
        // The stack is shared with the enclosing arrays; this index marks where the current
        // array's own items start.
        const std::size_t first = open_items_.size();
        while (true) {
            // Room is made before the item is parsed. Nested arrays may grow the stack meanwhile
            // but shrink it to the same size when they close, so the push_back below never
            // reallocates outside the budget.
            if (!make_room(open_items_)) {
                return too_large();
            }
            auto item = parse_value(depth);
            if (!item) {
                return item;
            }
            open_items_.push_back(*item);
            skip_ws();
            if (eof()) {
                return fail_here("EOF while parsing a list");
            }
            if (peek() == ']') {
                ++idx_;
                v.end = pos();
                v.size = static_cast<std::uint32_t>(open_items_.size() - first);
                v.data = keep(open_items_, first);
                if (v.data == nullptr) {
                    return too_large();
                }
                return v;
            }
            if (peek() != ',') {
                return fail_peek("expected `,` or `]`");
            }
            ++idx_;
            skip_ws();
            // Looks ahead past the comma so that `[1,]` is reported as a trailing comma and not as
            // a missing value.
            if (!eof() && peek() == ']') {
                return fail_peek("trailing comma");
            }
        }
    }

    Result<Value> parse_object(int depth) {
        if (depth > kMaxDepth) {
            return fail_peek("recursion limit exceeded");
        }
        ++idx_;
        Value v;
        v.type = Value::Type::Object;
        skip_ws();
        if (!eof() && peek() == '}') {
            ++idx_;
            v.end = pos();
            return v;
        }
        const std::size_t first = open_members_.size();
        while (true) {
            skip_ws();
            if (eof()) {
                return fail_here("EOF while parsing an object");
            }
            if (peek() != '"') {
                // An empty object has already returned, so a closing brace here can only follow a
                // comma.
                return fail_peek(peek() == '}' ? "trailing comma" : "key must be a string");
            }
            if (!make_room(open_members_)) {
                return too_large();
            }
            ++idx_;
            Member m;
            auto key = parse_string_body();
            if (!key) {
                return std::unexpected(std::move(key.error()));
            }
            m.key_data = key->data();
            m.key_size = static_cast<std::uint32_t>(key->size());
            // Kept separately from the value's end so that a duplicate field can be reported at
            // its key.
            m.key_end = pos();
            skip_ws();
            if (eof()) {
                return fail_here("EOF while parsing an object");
            }
            if (peek() != ':') {
                return fail_peek("expected `:`");
            }
            ++idx_;
            auto value = parse_value(depth);
            if (!value) {
                return value;
            }
            m.value = *value;
            // Members stay in text order and repeated keys are all kept; StructReader::open is
            // what refuses duplicates, and only for fields it knows.
            open_members_.push_back(m);
            skip_ws();
            if (eof()) {
                return fail_here("EOF while parsing an object");
            }
            if (peek() == '}') {
                ++idx_;
                v.end = pos();
                v.size = static_cast<std::uint32_t>(open_members_.size() - first);
                v.data = keep(open_members_, first);
                if (v.data == nullptr) {
                    return too_large();
                }
                return v;
            }
            if (peek() != ',') {
                return fail_peek("expected `,` or `}`");
            }
            ++idx_;
        }
    }
};

std::string debug_str(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            // 0x7f is escaped as well, unlike in write_escaped, because it would be invisible in a
            // message.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

}  // namespace

Result<Document> parse(std::string_view text) {
    return parse(text, default_memory_limit(text.size()));
}

Result<Document> parse(std::string_view text, std::size_t memory_limit) {
    // Sizes and columns are stored in 32 bits. Refusing longer texts up front keeps the narrowing
    // casts in the parser from losing digits.
    if (text.size() >= std::numeric_limits<std::uint32_t>::max()) {
        return std::unexpected(at(Pos{}, "memory limit exceeded"));
    }
    return Parser(text, memory_limit).parse_document();
}

Error at(const Pos& pos, std::string_view message) {
    return Error(fmt::format("{} at line {} column {}", message, pos.line, pos.column));
}

std::string describe(const Value& value) {
    switch (value.type) {
    case Value::Type::Null:
        return "null";
    case Value::Type::Bool:
        return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
    case Value::Type::Unsigned:
        // The fallback of 0 is reached for "-0", the one Unsigned text that unsigned_of refuses.
        return fmt::format("integer `{}`", unsigned_of(value.text()).value_or(0));
    case Value::Type::Signed:
        return fmt::format("integer `{}`", signed_of(value.text()).value_or(0));
    case Value::Type::Float:
        return fmt::format("floating point `{}`", float_of(value.text()));
    case Value::Type::String:
        return "string " + debug_str(value.text());
    case Value::Type::Array:
        return "sequence";
    case Value::Type::Object:
        return "map";
    }
    return "value";
}

Error invalid_type(const Value& value, std::string_view expected) {
    return at(value.end, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Error invalid_value(const Value& value, std::string_view expected) {
    return at(value.end, fmt::format("invalid value: {}, expected {}", describe(value), expected));
}

// `got` is passed separately because the name may be an object's key and not the value's own text.
// One candidate is listed as `a`, several as: one of `a`, `b`.
Error unknown_variant(const Value& value, std::string_view got,
                      std::initializer_list<std::string_view> expected) {
    std::string list;
    if (expected.size() == 1) {
        list = fmt::format("`{}`", *expected.begin());
    } else {
        list = "one of ";
        bool first = true;
        for (auto name : expected) {
            list += fmt::format("{}`{}`", first ? "" : ", ", name);
            first = false;
        }
    }
    return at(value.end, fmt::format("unknown variant `{}`, expected {}", got, list));
}

// Returns a copy, so the result may outlive both the document and its text.
Result<std::string> as_string(const Value& value, std::string_view expected) {
    if (value.type != Value::Type::String) {
        return std::unexpected(invalid_type(value, expected));
    }
    return std::string(value.text());
}

Result<bool> as_bool(const Value& value) {
    if (value.type != Value::Type::Bool) {
        return std::unexpected(invalid_type(value, "a boolean"));
    }
    return value.boolean;
}

Result<std::uint64_t> as_unsigned(const Value& value, std::uint64_t max, std::string_view type_name) {
    // A negative integer is a number of the wrong size, so it gets the range message. Floats get
    // the type message, including integers that were too large for 64 bits.
    if (value.type == Value::Type::Signed) {
        return std::unexpected(invalid_value(value, type_name));
    }
    if (value.type != Value::Type::Unsigned) {
        return std::unexpected(invalid_type(value, type_name));
    }
    const std::uint64_t n = unsigned_of(value.text()).value_or(0);
    if (n > max) {
        return std::unexpected(invalid_value(value, type_name));
    }
    return n;
}

Result<std::uint32_t> as_u32(const Value& value) {
    // The maximum passed here is what makes the narrowing cast below lossless; as_u8 works the
    // same way.
    auto n = as_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    return static_cast<std::uint32_t>(*n);
}

Result<std::uint8_t> as_u8(const Value& value) {
    auto n = as_unsigned(value, std::numeric_limits<std::uint8_t>::max(), "u8");
    if (!n) {
        return std::unexpected(std::move(n.error()));
    }
    return static_cast<std::uint8_t>(*n);
}

Result<std::span<const Value>> as_array(const Value& value, std::string_view expected) {
    if (value.type != Value::Type::Array) {
        return std::unexpected(invalid_type(value, expected));
    }
    return value.items();
}

// A null pointer stands for an absent field, so absent and explicit null both give an empty
// optional, while any other non-string is an error. It accepts what StructReader::get returns.
Result<std::optional<std::string>> as_optional_string(const Value* value) {
    if (value == nullptr || value->is_null()) {
        return std::optional<std::string>();
    }
    auto s = as_string(*value);
    if (!s) {
        return std::unexpected(std::move(s.error()));
    }
    return std::optional<std::string>(std::move(*s));
}

Result<std::optional<bool>> as_optional_bool(const Value* value) {
    if (value == nullptr || value->is_null()) {
        return std::optional<bool>();
    }
    auto b = as_bool(*value);
    if (!b) {
        return std::unexpected(std::move(b.error()));
    }
    return std::optional<bool>(*b);
}

// Accepts an enum value without data in two forms, `"name"` and `{"name": null}`. The name is not
// checked here; the caller compares it and can report a mismatch with unknown_variant.
Result<std::string> variant_name(const Value& value, std::string_view enum_name) {
    if (value.type == Value::Type::String) {
        return std::string(value.text());
    }
    // The size test comes first because front() needs at least one member.
    if (value.type == Value::Type::Object && value.size == 1) {
        const Member& m = value.members().front();
        if (!m.value.is_null()) {
            return std::unexpected(invalid_type(m.value, "unit variant"));
        }
        return std::string(m.key());
    }
    return std::unexpected(invalid_type(value, fmt::format("enum {}", enum_name)));
}

Result<StructReader> StructReader::open(const Value& value, std::string_view name,
                                        std::initializer_list<std::string_view> fields) {
    // The list's array lives only as long as the call, which is enough because the other overload
    // copies its elements.
    return open(value, name, std::span<const std::string_view>(fields.begin(), fields.size()));
}

// Matches the value against the field names and stores one pointer per field, null where the field
// is absent. The pointers lead into the tree, so the reader must not outlive the document.
Result<StructReader> StructReader::open(const Value& value, std::string_view name,
                                        std::span<const std::string_view> fields) {
    StructReader r;
    r.fields_.assign(fields.begin(), fields.end());
    r.slots_.assign(r.fields_.size(), nullptr);
    r.end_ = value.end;
    if (value.type == Value::Type::Array) {
        const std::span<const Value> items = value.items();
        // An array is read by position, so its length must match exactly. With three fields, two
        // items give "invalid length 2, expected struct ... with 3 elements".
        if (items.size() != r.fields_.size()) {
            const std::string expected =
                items.size() < r.fields_.size()
                    ? fmt::format("struct {} with {} elements", name, r.fields_.size())
                    : std::string("fewer elements in array");
            return std::unexpected(
                at(value.end, fmt::format("invalid length {}, expected {}", items.size(), expected)));
        }
        for (std::size_t i = 0; i < r.fields_.size(); ++i) {
            r.slots_[i] = &items[i];
        }
        return r;
    }
    if (value.type != Value::Type::Object) {
        return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
    }
    // Members that match no listed field are ignored without an error.
    for (const Member& m : value.members()) {
        for (std::size_t i = 0; i < r.fields_.size(); ++i) {
            if (r.fields_[i] != m.key()) {
                continue;
            }
            // A null slot means not seen yet. An explicit JSON null still fills the slot with a
            // pointer, so repeating such a field is caught too.
            if (r.slots_[i] != nullptr) {
                return std::unexpected(at(m.key_end, fmt::format("duplicate field `{}`", m.key())));
            }
            r.slots_[i] = &m.value;
        }
    }
    return r;
}

// Returns null both for a field missing from the input and for a name that was not given to
// open(), so a misspelt name looks like an absent field.
const Value* StructReader::get(std::string_view field) const {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] == field) {
            return slots_[i];
        }
    }
    return nullptr;
}

// Only absence is an error. An explicit null is returned like any other value, and the later
// conversion has to refuse it.
Result<const Value*> StructReader::required(std::string_view field) const {
    const Value* v = get(field);
    if (v == nullptr) {
        return std::unexpected(at(end_, fmt::format("missing field `{}`", field)));
    }
    return v;
}

// Folds an explicit null into absence, so callers need a single null check.
const Value* StructReader::optional(std::string_view field) const {
    const Value* v = get(field);
    return (v == nullptr || v->is_null()) ? nullptr : v;
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    write_escaped(out, text);
    out += '"';
}

// Appends without the surrounding quotes, so a caller can build one JSON string from several
// pieces.
void write_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            } else {
                out += c;
            }
        }
    }
}

}  // namespace qor::json
