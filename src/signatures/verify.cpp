#include "signatures/verify.hpp"

#include <type_traits>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "signatures/kinds.hpp"

namespace qor::signatures {
namespace {

constexpr std::string_view kTarget = "qor::signatures";

}  // namespace

Result<std::string> signed_payload(const manifest::ManifestInfo& info) {
    manifest::ManifestInfo copy = info;
    copy.signature.clear();
    for (manifest::FileEntry& f : copy.files) {
        f.download_location.clear();
    }
    if (copy.rootfs) {
        copy.rootfs->download_location.clear();
    }
    copy.status.reset();
    copy.path.reset();
    return manifest::serialize_manifest(copy);
}

Result<void> verify_with_key(const config::Pubkey& key, std::string_view payload, std::string_view blob) {
    return std::visit(
        [&](const auto& k) -> Result<void> {
            using K = std::decay_t<decltype(k)>;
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

Result<std::optional<std::size_t>> verify_manifest(const manifest::ManifestInfo& info,
                                                   const std::vector<config::Pubkey>& keys,
                                                   bool skip_signature) {
    auto payload = signed_payload(info);
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    if (info.signature.empty() && skip_signature) {
        return std::optional<std::size_t>();
    }
    auto blob = base64::decode(info.signature);
    if (!blob) {
        return fail("invalid signature format", std::move(blob.error()));
    }
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const std::string_view kind = config::kind_name(keys[i]);
        auto verified = verify_with_key(keys[i], *payload, *blob);
        if (verified) {
            QOR_INFO(kTarget, "signature verified with public key #{} type {}", i, kind);
            return std::optional<std::size_t>(i);
        }
        QOR_ERROR(kTarget, "can't verify signature with public key #{} type {}", i, kind);
        QOR_INFO(kTarget, "{}", verified.error().message());
    }
    return fail("invalid signature - could not verify with public keys provided");
}

}  // namespace qor::signatures
