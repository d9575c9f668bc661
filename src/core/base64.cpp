/*
 * Converts between bytes and base64 text by passing bits through an integer accumulator, six per
 * symbol and eight per byte. Decoding is strict: it refuses unknown symbols, wrong padding,
 * impossible lengths and stray low bits, and names the offending offset where there is one.
 * Encoding cannot fail and pads its output to a multiple of four.
 */
#include "core/base64.hpp"

#include <fmt/format.h>

#include <array>

namespace qor::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int symbol_value(char c) {
    const auto pos = kAlphabet.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// The byte's value, in the width the encoder shifts it in.
std::uint32_t byte_at(std::string_view bytes, std::size_t i) {
    // The cast through unsigned char keeps a byte such as 0xFF at 255; a negative char would
    // sign-extend and overwrite its neighbours' bits in the encoder.
    return static_cast<unsigned char>(bytes[i]);
}

}  // namespace

Result<std::string> decode(std::string_view text) {
    std::size_t end = text.size();
    std::size_t padding = 0;
    while (end > 0 && text[end - 1] == '=' && padding < 2) {
        --end;
        ++padding;
    }
    // Padding may be left out, but when present it must complete a group of four: "TQ==" and "TQ"
    // pass, "TQ=" does not.
    if (padding > 0 && (end + padding) % 4 != 0) {
        return fail("Invalid padding");
    }
    // A single symbol left over carries six bits, too few for a byte.
    if (end % 4 == 1) {
        return fail("Invalid input length");
    }
    std::string out;
    out.reserve(end / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int v = symbol_value(text[i]);
        if (v < 0) {
            return fail(fmt::format("Invalid symbol {}, offset {}.",
                                    static_cast<unsigned>(static_cast<unsigned char>(text[i])), i));
        }
        // Fewer than eight bits are pending before each shift, so old bits falling off the top no
        // longer matter. For "TQ", 19 and 16 give 1232; shifting by 4 yields 77, 'M'.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFFu);
        }
    }
    // Leftover bits of the last symbol must be zero (canonical encoding).
    if (bits > 0 && (acc & ((1u << bits) - 1u)) != 0) {
        return fail(fmt::format("Invalid last symbol {}, offset {}.",
                                static_cast<unsigned>(static_cast<unsigned char>(text[end - 1])), end - 1));
    }
    return out;
}

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n =
            (byte_at(bytes, i) << 16) | (byte_at(bytes, i + 1) << 8) | byte_at(bytes, i + 2);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = byte_at(bytes, i) << 16;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (byte_at(bytes, i) << 16) | (byte_at(bytes, i + 1) << 8);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

}  // namespace qor::base64
