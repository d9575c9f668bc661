// Signed releases for end-to-end tests: manifests built from records and
// signed with a minisign key by the real minisign tool.
#pragma once

#include <string>
#include <string_view>

#include "manifest/manifest.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

// Lowercase hex SHA-256.
std::string sha256_hex(std::string_view bytes);

// A plain file entry whose hash matches `content`.
manifest::FileEntry file_entry(std::string name, std::string install_location, std::string download_location,
                               std::string_view content);

// `info` with its signature set, as compact manifest JSON.
std::string signed_manifest(const TempDir& dir, const MinisignKey& key, manifest::ManifestInfo info);

}  // namespace qor::test
