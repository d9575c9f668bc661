// Installing a verified, downloaded manifest: every changed file in order,
// the manifest's post-install command, and the final status. Each step is
// a step of the release store's transaction, so a crash anywhere is undone
// or finished at the next start.
#pragma once

#include <expected>

#include "agent/context.hpp"
#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::bootloader {
class BootloaderMode;
}

namespace qor::agent {

struct InstallFailure {
    // Carries FailDownload, FailInstall, FailPostInstall or FailStage for the caller to
    // record, after everything was reverted and flushed.
    Error error;
    // The final status could not be saved: nothing more is to be recorded,
    // and the files are as the store's record says.
    bool unsaved = false;
};

// `mode` is null in file-only mode. Records Pass or PendingReboot itself. A
// deferred install (PendingRestart) first checks its staged files; one that
// changed since it was staged fails with FailDownload.
[[nodiscard]] std::expected<void, InstallFailure> install_manifest(const Context& ctx,
                                                                   manifest::Manifest& manifest,
                                                                   const bootloader::BootloaderMode* mode);

}  // namespace qor::agent
