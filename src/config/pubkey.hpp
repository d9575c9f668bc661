// Configured public keys and the `public_keys` entry parser.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace qor::config {

// A minisign public key.
struct EdDsaPubkey {
    std::array<std::uint8_t, 2> algorithm{};
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Raw ECDSA public key bytes; never printed.
struct EcDsaPubkey {
    std::string bytes;
};

// The signer's X.509 certificate in DER.
struct PivitPubcert {
    std::string der;
};

using Pubkey = std::variant<EdDsaPubkey, EcDsaPubkey, PivitPubcert>;

// "eddsa", "ecdsa" or "pivit".
[[nodiscard]] std::string_view kind_name(const Pubkey& key);
[[nodiscard]] std::string to_debug_string(const Pubkey& key);

// One `public_keys` entry; errors "invalid ecdsa signing key",
// "invalid pivit certificate", "invalid eddsa signing key".
[[nodiscard]] Result<Pubkey> parse_public_key(std::string_view entry);

}  // namespace qor::config
