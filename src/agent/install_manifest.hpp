// Installing a verified, downloaded manifest: every changed file in order,
// the manifest's post-install command, and the final status. A failure
// reverts what was installed and returns an error carrying FailInstall,
// FailPostInstall or FailStage.
#pragma once

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::bootloader {
class BootloaderMode;
}

namespace qor::agent {

// `mode` is null in file-only mode. Records Pass or PendingReboot itself.
[[nodiscard]] Result<void> install_manifest(manifest::Manifest& manifest,
                                            const bootloader::BootloaderMode* mode);

}  // namespace qor::agent
