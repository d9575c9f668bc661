/*
 * Turns one configured key string into a `Pubkey` and renders keys for display. `parse_public_key`
 * chooses the form by a six-character prefix and decodes the base64 after it; a string without a
 * known prefix goes to `parse_eddsa`. Only that last form is split into fields, while the other
 * two keep their decoded bytes as they are, with no check of their structure here.
 */
#include "config/pubkey.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "core/base64.hpp"

namespace qor::config {
namespace {

// 2 bytes of algorithm, 8 of key id and 32 of key.
constexpr std::size_t kMinisignKeyBytes = 42;

// Does no bounds check: the caller must make sure that `offset + N` does not pass the end of
// `bytes`.
template <std::size_t N>
std::array<std::uint8_t, N> take_bytes(std::string_view bytes, std::size_t offset) {
    std::array<std::uint8_t, N> out{};
    std::transform(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                   bytes.begin() + static_cast<std::ptrdiff_t>(offset + N), out.begin(),
                   [](char c) { return static_cast<std::uint8_t>(c); });
    return out;
}

// The key line of a minisign public key file: "Ed" or "ED", key id, key.
Result<Pubkey> parse_eddsa(std::string_view entry) {
    auto bytes = base64::decode(entry);
    // The size test has to come before the two index reads, which would be out of range on an
    // empty result.
    if (!bytes || bytes->size() != kMinisignKeyBytes || (*bytes)[0] != 'E' ||
        ((*bytes)[1] != 'd' && (*bytes)[1] != 'D')) {
        return fail("invalid eddsa signing key");
    }
    EdDsaPubkey key;
    key.algorithm = take_bytes<2>(*bytes, 0);
    key.key_id = take_bytes<8>(*bytes, 2);
    key.key = take_bytes<32>(*bytes, 10);
    return key;
}

// Widening to `unsigned` makes the bytes print as numbers and not as characters: 0x01 0xFF gives
// `[1, 255]`.
std::string byte_list(std::string_view bytes) {
    std::vector<unsigned> values;
    values.reserve(bytes.size());
    for (char c : bytes) {
        values.push_back(static_cast<unsigned char>(c));
    }
    return fmt::format("[{}]", fmt::join(values, ", "));
}

}  // namespace

std::string_view kind_name(const Pubkey& key) {
    struct Visitor {
        std::string_view operator()(const EdDsaPubkey&) const { return "eddsa"; }
        std::string_view operator()(const EcDsaPubkey&) const { return "ecdsa"; }
        std::string_view operator()(const PivitPubcert&) const { return "pivit"; }
    };
    return std::visit(Visitor{}, key);
}

std::string to_debug_string(const Pubkey& key) {
    struct Visitor {
        std::string operator()(const EdDsaPubkey& k) const {
            return fmt::format("EdDsaPubkey {{ algorithm: [{}], key_id: [{}], key: [{}] }}",
                               fmt::join(k.algorithm, ", "), fmt::join(k.key_id, ", "),
                               fmt::join(k.key, ", "));
        }
        std::string operator()(const EcDsaPubkey&) const { return "EcDsaPublicKey: not printed"; }
        std::string operator()(const PivitPubcert& k) const {
            return fmt::format("PivitPubcert {{ der: {} }}", byte_list(k.der));
        }
    };
    return std::visit(Visitor{}, key);
}

Result<Pubkey> parse_public_key(std::string_view entry) {
    // `substr` shortens the count for entries under six characters, so these match no prefix and
    // fall through to `parse_eddsa`.
    const std::string_view kind = entry.substr(0, 6);
    if (kind == "ecdsa:") {
        auto bytes = base64::decode(entry.substr(6));
        if (!bytes) {
            return fail("invalid ecdsa signing key");
        }
        return EcDsaPubkey{std::move(*bytes)};
    }
    if (kind == "pivit:") {
        auto bytes = base64::decode(entry.substr(6));
        if (!bytes) {
            return fail("invalid pivit certificate");
        }
        return PivitPubcert{std::move(*bytes)};
    }
    return parse_eddsa(entry);
}

}  // namespace qor::config
