// Process-level operations of the agent's control flow.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"

namespace qor::platform {

// Restarting the device after an installation that needs it. Not available
// on this platform: "not implemented: No image update support on linux".
[[nodiscard]] Result<void> reboot_device();

// Restarts the device through `command` (a script; the program "reboot",
// an orderly restart through the init system, when absent), once every
// file system has been flushed.
[[nodiscard]] Result<void> restart_device(const std::optional<std::string>& command);

}  // namespace qor::platform
