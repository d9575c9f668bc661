// The platform's partition step, which every bootloader mode operation and
// `set_other_part_to_boot` end with. Image updates are not supported on this
// platform: the step fails with "not implemented: No image update support
// on linux".
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"

namespace qor::platform {

// `kernel_cmdline` carries the kernel command line a mode read, when it has one.
[[nodiscard]] Result<void> partition_step(std::optional<std::string_view> kernel_cmdline = std::nullopt);

}  // namespace qor::platform
