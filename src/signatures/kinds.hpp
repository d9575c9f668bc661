// The per-kind verifiers behind `verify_with_key` (internal).
#pragma once

#include <string_view>

#include "config/pubkey.hpp"
#include "core/error.hpp"

namespace qor::signatures {

// The blob is the minisign text itself, whose second and fourth lines hold Base64 of their own.
[[nodiscard]] Result<void> verify_minisign(const config::EdDsaPubkey& key, std::string_view payload,
                                           std::string_view blob);
// The blob is the bare DER signature, with nothing around it.
[[nodiscard]] Result<void> verify_ecdsa(const config::EcDsaPubkey& key, std::string_view payload,
                                        std::string_view blob);
// The blob is one encoded SignedData structure that embeds the signer's certificate.
[[nodiscard]] Result<void> verify_cms(const config::PivitPubcert& pinned, std::string_view payload,
                                      std::string_view blob);

}  // namespace qor::signatures
