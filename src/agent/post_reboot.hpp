// Finishing an update that waited for a restart (PendingReboot in
// manifest.tentative), from what actually booted. A release of files only:
// its post-reboot command, then Pass, or FailReboot and its files reverted.
// A release with an image, once the device has restarted: on the new part,
// the post-reboot command and the bootloader's confirmation, then Pass (or
// FailReboot, the files reverted, and the device sent back to the previous
// part); back on the previous part, the bootloader fell back: FailReboot and
// the files reverted, the new part never pointed at again.
#pragma once

#include <optional>

#include "agent/context.hpp"
#include "platform/partition.hpp"

namespace qor::bootloader {
class BootloaderMode;
}

namespace qor::agent {

// `running` is the part the mode found at start-up (none in file-only mode).
void check_post_reboot(const Context& ctx, const bootloader::BootloaderMode* mode,
                       std::optional<platform::Part> running);

}  // namespace qor::agent
