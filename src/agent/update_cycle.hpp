// One update cycle: inhibit check, a deferred installation, the newest
// manifest (device API or `manifest_url`), verification, version rules,
// downloads and installation. Every outcome concerning a release is
// recorded with the release store. Runs on the main thread only.
#pragma once

#include "agent/context.hpp"
#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::bootloader {
class BootloaderMode;
}

namespace qor::agent {

// How a cycle that did not fail ended.
enum class CycleEnd {
    Done,
    // `stop_after_download`: the files are staged and PendingRestart is
    // recorded; the process ends with status 0 and the next start installs.
    StagedForRestart,
    // A stop request cut the manifest fetch or a download short. Nothing
    // was recorded: like a crash there, the release stays Started and the
    // next cycle goes on from the bytes already staged.
    Stopped,
};

// `mode` is null in file-only mode.
[[nodiscard]] Result<CycleEnd> run_update_cycle(const Context& ctx, const bootloader::BootloaderMode* mode);

}  // namespace qor::agent
