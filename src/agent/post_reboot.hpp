// Finishing an update that waited for a restart (PendingReboot in
// manifest.tentative): runs its post-reboot command, then records Pass, or
// FailReboot and reverts the files the update changed.
#pragma once

#include "agent/context.hpp"

namespace qor::bootloader {
class BootloaderMode;
}

namespace qor::agent {

void check_post_reboot(const Context& ctx, const bootloader::BootloaderMode* mode);

}  // namespace qor::agent
