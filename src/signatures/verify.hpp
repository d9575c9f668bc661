// Manifest signatures: the signed payload of a manifest and its verification
// with the configured public keys (minisign Ed25519, ECDSA P-256, CMS).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/pubkey.hpp"
#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::signatures {

// The bytes a release author signs: the compact manifest with an empty
// signature, empty download locations, no status and no path.
[[nodiscard]] Result<std::string> signed_payload(const manifest::ManifestInfo& info);

// Checks one key against the decoded signature blob. The error's message is
// the key's failure reason ("Invalid signature", "signer certs mismatch", ...).
[[nodiscard]] Result<void> verify_with_key(const config::Pubkey& key, std::string_view payload,
                                           std::string_view blob);

// Verifies `info.signature` with each key in order, logging every outcome
// (target qor::signatures). Returns the index of the key that verified, or
// nullopt when an unsigned manifest was let through by `skip_signature`.
// Errors: "invalid signature format", "invalid signature - could not verify
// with public keys provided".
[[nodiscard]] Result<std::optional<std::size_t>> verify_manifest(const manifest::ManifestInfo& info,
                                                                 const std::vector<config::Pubkey>& keys,
                                                                 bool skip_signature);

}  // namespace qor::signatures
