// Process-level operations of the agent's control flow.
#pragma once

#include "core/error.hpp"

namespace qor::platform {

// Restarting the device after an installation that needs it. Not available
// on this platform: "not implemented: No image update support on linux".
[[nodiscard]] Result<void> reboot_device();

}  // namespace qor::platform
