/*
 * Makes signed release manifests for tests: content is hashed into file entries, and a manifest
 * holding such entries is signed with a minisign key and turned into text. The signature covers
 * the payload derived from the manifest, so it is filled in after that payload is computed and
 * before the text is written.
 */
#include "support/release.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "core/base64.hpp"
#include "manifest/manifest.hpp"

namespace qor::test {

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("sha256 failed");
    }
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        // Two digits per byte keep leading zeros: byte 10 becomes "0a", and the whole digest 64
        // characters.
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

manifest::FileEntry file_entry(std::string name, std::string install_location, std::string download_location,
                               std::string_view content) {
    manifest::FileEntry entry;
    entry.name = std::move(name);
    entry.install_location = std::move(install_location);
    entry.download_location = std::move(download_location);
    entry.hash = sha256_hex(content);
    return entry;
}

// Takes `info` by value, so the signature is added to a copy and the caller's manifest stays
// unsigned.
std::string signed_manifest(const TempDir& dir, const MinisignKey& key, manifest::ManifestInfo info) {
    auto payload = manifest::signed_payload(info);
    if (!payload) {
        throw std::runtime_error(payload.error().report());
    }
    info.signature = base64::encode(minisign_sign(dir, key, *payload));
    auto text = manifest::serialize_manifest(info);
    if (!text) {
        throw std::runtime_error(text.error().report());
    }
    return *text;
}

}  // namespace qor::test
