// Installing a verified, downloaded manifest: every changed file in order,
// the manifest's post-install command, and the final status. A failure
// reverts what was installed and returns an error carrying FailInstall,
// FailPostInstall or FailStage.
#pragma once

#include "agent/context.hpp"
#include "core/error.hpp"
#include "install/journal.hpp"
#include "manifest/manifest.hpp"

namespace qor::bootloader {
class BootloaderMode;
}

namespace qor::agent {

// The install journal kept for the release `info`, or an empty one.
[[nodiscard]] install::InstallJournal load_install_journal(const config::Config& config,
                                                           const manifest::ManifestInfo& info);

// `mode` is null in file-only mode. Records Pass or PendingReboot through
// `record_status`; a failure is returned with its status for the caller to
// record.
// The install journal of the release (in the persistent directory) lets an
// attempt that follows a crash keep the originals the first one moved aside;
// it is removed once the release passed or was reverted, and kept while the
// release waits for a restart.
[[nodiscard]] Result<void> install_manifest(const Context& ctx, manifest::Manifest& manifest,
                                            const bootloader::BootloaderMode* mode);

}  // namespace qor::agent
