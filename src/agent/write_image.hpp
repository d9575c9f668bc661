// Writing a release's root-file-system image to the part that does not run:
// downloaded (resumed where it can be) and hashed while it streams into the
// part, flushed, then read back from the part and hashed again.
#pragma once

#include "agent/context.hpp"
#include "core/error.hpp"
#include "downloader/downloader.hpp"
#include "manifest/manifest.hpp"

namespace qor::bootloader {
class BootloaderMode;
}

namespace qor::agent {

// Errors carry FailDownload for an image that does not match its hash or
// does not fit the part (the part is not switched then), FailInstall for a
// part that cannot be written (the running one above all).
[[nodiscard]] Result<void> write_image(const Context& ctx, const manifest::Manifest& manifest,
                                       const manifest::RootfsEntry& entry,
                                       const bootloader::BootloaderMode& mode,
                                       downloader::Pipeline& pipeline);

}  // namespace qor::agent
