// Reading manifests: parse + signature check with the configured keys, the
// two manifest files, and the delta against the installed manifest.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/pubkey.hpp"
#include "core/error.hpp"
#include "manifest/manifest.hpp"
#include "platform/fs.hpp"

namespace qor::manifest {

enum class ManifestFile { Current, Tentative };

// The largest manifest file the agent reads back: the largest accepted text
// written out with its status and path. `read_manifest` refuses a manifest
// whose saved form would not fit or not read back.
inline constexpr std::size_t kMaxManifestFile = platform::kMaxReadSize + 65536;

struct ManifestDelta {
    std::vector<FileEntry> files;
    std::optional<RootfsEntry> rootfs;
};

// Checks `info.signature` over its signed payload (see
// signatures::verify_signature for the result and the errors).
[[nodiscard]] Result<std::optional<std::size_t>> verify_manifest(const ManifestInfo& info,
                                                                 const std::vector<config::Pubkey>& keys,
                                                                 bool skip_signature);
// Parses and verifies with the configured keys; the result has no path.
// "invalid manifest format" also when its saved form would not read back.
[[nodiscard]] Result<Manifest> read_manifest(const config::Config& cfg, std::string_view text);
// Reads the file of the configured persistent directory as UTF-8, verifies
// it, and sets `path` to the file.
[[nodiscard]] Result<Manifest> load_manifest_file(const config::Config& config, ManifestFile which);
// What `manifest` changes compared with manifest.current.
[[nodiscard]] ManifestDelta manifest_delta(const config::Config& config, const Manifest& manifest);

}  // namespace qor::manifest
