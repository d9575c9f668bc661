// Signature checks over bytes a release author signed, with the configured
// public keys (minisign Ed25519, ECDSA P-256, CMS). Which bytes those are is
// the manifest's business (manifest::signed_payload).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/pubkey.hpp"
#include "core/error.hpp"

namespace qor::signatures {

// Checks one key against the decoded signature blob. The error's message is
// the key's failure reason ("Invalid signature", "signer certs mismatch", ...).
[[nodiscard]] Result<void> verify_with_key(const config::Pubkey& key, std::string_view payload,
                                           std::string_view blob);

// Verifies `signature` (Base64 of the blob) over `payload` with each key in
// order, logging every outcome (target qor::signatures). Returns the index of
// the key that verified, or nullopt when an empty signature was let through
// by `skip_signature`. Errors: "invalid signature format", "invalid signature
// - could not verify with public keys provided".
[[nodiscard]] Result<std::optional<std::size_t>> verify_signature(std::string_view payload,
                                                                  std::string_view signature,
                                                                  const std::vector<config::Pubkey>& keys,
                                                                  bool skip_signature);

}  // namespace qor::signatures
