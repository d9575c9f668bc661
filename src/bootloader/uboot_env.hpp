// The U-Boot environment, read and written through libubootenv with the
// devices its configuration file ("fw_env.config" format) names.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qor::bootloader {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Sets every variable and stores the environment once, then reads them back:
// "U-Boot environment: ..." errors name the step that failed.
[[nodiscard]] Result<void> set_uboot_env(const std::string& config_path, const EnvVars& vars);

// The value of `name`; nullopt when it is not set.
[[nodiscard]] Result<std::optional<std::string>> get_uboot_env(const std::string& config_path,
                                                               const std::string& name);

}  // namespace qor::bootloader
