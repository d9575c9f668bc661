/*
 * Tries one signature against the configured keys and reports which of them fits. verify_signature
 * decodes the Base64 once and hands the same blob to verify_with_key for one key after another,
 * and that function picks the verifier by the type the key variant holds. The first success ends
 * the loop; a key that fails is logged and the next is tried.
 */
#include "signatures/verify.hpp"

#include <type_traits>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "signatures/kinds.hpp"

namespace qor::signatures {
namespace {

constexpr std::string_view kTarget = "qor::signatures";

}  // namespace

Result<void> verify_with_key(const config::Pubkey& key, std::string_view payload, std::string_view blob) {
    return std::visit(
        [&](const auto& k) -> Result<void> {
            using K = std::decay_t<decltype(k)>;
            // The last branch takes whatever type is not named before it, so a new key type needs
            // its own branch here.
            if constexpr (std::is_same_v<K, config::EdDsaPubkey>) {
                return verify_minisign(k, payload, blob);
            } else if constexpr (std::is_same_v<K, config::EcDsaPubkey>) {
                return verify_ecdsa(k, payload, blob);
            } else {
                return verify_cms(k, payload, blob);
            }
        },
        key);
}

Result<std::optional<std::size_t>> verify_signature(std::string_view payload, std::string_view signature,
                                                    const std::vector<config::Pubkey>& keys,
                                                    bool skip_signature) {
    // Both conditions must hold: a signature that is present gets checked even with skip_signature
    // set.
    if (signature.empty() && skip_signature) {
        return std::optional<std::size_t>();
    }
    auto blob = base64::decode(signature);
    if (!blob) {
        return fail("invalid signature format", std::move(blob.error()));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string_view kind = config::kind_name(keys[i]);
        auto verified = verify_with_key(keys[i], payload, *blob);
        if (verified) {
            QOR_INFO(kTarget, "signature verified with public key #{} type {}", i, kind);
            return std::optional<std::size_t>(i);
        }
        QOR_ERROR(kTarget, "can't verify signature with public key #{} type {}", i, kind);
        QOR_INFO(kTarget, "{}", verified.error().message());
    }
    // Also the result when keys is empty, as the loop then never runs.
    return fail("invalid signature - could not verify with public keys provided");
}

}  // namespace qor::signatures
