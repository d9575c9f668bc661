// One update cycle: inhibit check, a deferred installation, the newest
// manifest (device API or `manifest_url`), verification, version rules,
// downloads and installation. Every outcome concerning a release is
// recorded with `set_update_status`. Runs on the main thread only.
#pragma once

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::bootloader {
class BootloaderMode;
}

namespace qor::agent {

// `mode` is null in file-only mode. May end the process with status 0
// (`stop_after_download`).
[[nodiscard]] Result<void> run_update_cycle(const bootloader::BootloaderMode* mode);

// Logs `error`, records its status (FailUnknown when none) for `manifest`
// and returns "Failed to install manifest files: {status}".
[[nodiscard]] Error report_install_failure(const Error& error, manifest::Manifest& manifest);

}  // namespace qor::agent
