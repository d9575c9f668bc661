/*
 * Checks, repairs and escapes text that may not be valid UTF-8, and reads numbers and percent
 * escapes from it. utf8_sequence is the base: is_utf8, quoted and utf8_lossy walk the input with
 * it, advance by the length it returns and differ in what they do when it returns 0. terminal_safe
 * in turn works on the output of utf8_lossy. The functions share no state, and each loop moves on
 * by at least one byte, so bad input can't stall it.
 */
#include "core/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace qor {
namespace {

// Bytes of the maximal prefix of a well-formed sequence at `i` (at least 1):
// each such prefix becomes one U+FFFD, as decoders conventionally do.
std::size_t invalid_prefix_length(std::string_view s, std::size_t i) {
    // The narrowed range applies to the second byte alone and shuts out overlong forms, surrogates
    // and values past U+10FFFF. For E2 82 41 the 82 fits and the 41 does not, so the result is 2;
    // for ED A0 80 it is 1, as A0 is above 9F.
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        lo = lead == 0xE0 ? 0xA0 : 0x80;
        hi = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        lo = lead == 0xF0 ? 0x90 : 0x80;
        hi = lead == 0xF4 ? 0x8F : 0xBF;
    }
    std::size_t len = 1;
    for (std::size_t k = 0; k < need && i + len < s.size(); ++k) {
        const auto c = static_cast<unsigned char>(s[i + len]);
        if (c < lo || c > hi) {
            break;
        }
        ++len;
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

// Besides controls this covers characters that are invisible or change the layout: the soft
// hyphen, zero-width and direction marks, line and paragraph separators and the byte order mark.
bool is_non_printable(std::uint32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
           cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) || cp == 0xFEFF;
}

}  // namespace

// `i` must be inside `s`. The lead byte gives the length and the top bits, and each further byte
// adds six: E2 82 AC goes 0x2, 0x82, 0x20AC. `cp` has a meaning just when the result is not 0,
// since a failure can leave a partial value in it.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto lead = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07u;
    } else {
        return 0;
    }
    if (i + len > s.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0u) != 0x80u) {
            return 0;
        }
        cp = (cp << 6) | (c & 0x3Fu);
    }
    // The bit pattern alone would let these through: E0 80 80 has the right shape but encodes 0,
    // which belongs in one byte.
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

bool is_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = utf8_sequence(bytes, i, cp);
        if (len == 0) {
            return false;
        }
        i += len;
    }
    return true;
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = utf8_sequence(text, i, cp);
        if (len == 0) {
            // Not UTF-8: show the byte escaped so the line stays readable.
            out += fmt::format("\\x{:02X}", static_cast<unsigned>(static_cast<unsigned char>(text[i])));
            ++i;
            continue;
        }
        switch (cp) {
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\0':
            out += "\\0";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            if (is_non_printable(cp)) {
                out += fmt::format("\\u{{{:x}}}", cp);
            } else {
                out.append(text.substr(i, len));
            }
        }
        i += len;
    }
    return out + "\"";
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = utf8_sequence(bytes, i, cp);
        if (len == 0) {
            // One replacement covers a whole broken prefix, and the index skips the same bytes, so
            // a valid character right after it is kept.
            out += "\xEF\xBF\xBD";
            i += invalid_prefix_length(bytes, i);
            continue;
        }
        out.append(bytes.substr(i, len));
        i += len;
    }
    return out;
}

// Decoding comes first, so the byte tests can rely on well-formed UTF-8: 0xC2 is then a lead byte,
// and with a second byte below 0xA0 it forms a C1 control. Both bytes become a single '?'.
std::string terminal_safe(std::string_view text) {
    const std::string decoded = utf8_lossy(text);
    std::string out;
    out.reserve(decoded.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(decoded[i]);
        if (c < 0x20 || c == 0x7f) {
            out += '?';
        } else if (c == 0xc2 && i + 1 < decoded.size() && static_cast<unsigned char>(decoded[i + 1]) < 0xa0) {
            out += '?';  // U+0080 to U+009F
            ++i;
        } else {
            out += decoded[i];
        }
    }
    return out;
}

Result<std::uint64_t> parse_u64(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    // A lone "+" is empty after this and is reported as an invalid digit, not as an empty string.
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    // from_chars alone would stop at the first non-digit and succeed.
    if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
        return fail("invalid digit found in string");
    }
    std::uint64_t value = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), value).ec == std::errc::result_out_of_range) {
        return fail("number too large to fit in target type");
    }
    return value;
}

// Takes an int so that end markers and negative char values can be passed; they give -1.
int hex_digit_value(int c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

std::string percent_decode(std::string_view in, bool plus_as_space) {
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Both digits must lie inside the input, so "%4" at the end stays as it is. Decoded bytes
        // are not looked at again: "%2541" gives "%41", and a "+" from "%2B" stays a plus.
        const int high = in[i] == '%' && i + 2 < in.size() ? hex_digit_value(in[i + 1]) : -1;
        const int low = high >= 0 ? hex_digit_value(in[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += plus_as_space && in[i] == '+' ? ' ' : in[i];
        }
    }
    return out;
}

}  // namespace qor
