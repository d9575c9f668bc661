/*
 * Chooses the bootloader mode from the configuration and holds what the modes share: finding the
 * running part and setting or clearing the U-Boot trial variables. `create_mode` runs first and
 * gives three outcomes: a mode, null for file-only operation, or an error.
 * `set_other_part_to_boot` later takes that pointer and turns null into an error.
 */
#include "bootloader/bootloader.hpp"

#include <string>

#include "bootloader/modes.hpp"
#include "bootloader/uboot_env.hpp"
#include "core/log.hpp"
#include "platform/fs.hpp"

namespace qor::bootloader {
namespace {

std::string fw_env_config(const config::Config& config) {
    return config.fw_env_config.value_or(std::string(config::kFwEnvConfig));
}

// Both part paths are checked before any mode is built. The mode keeps a reference to `config`,
// which must therefore outlive it.
Result<std::unique_ptr<BootloaderMode>> make_mode(const config::Config& config,
                                                  config::Bootloader bootloader) {
    auto parts = platform::check_part_keys(config.part_a, config.part_b);
    if (!parts) {
        return std::unexpected(std::move(parts.error()));
    }
    switch (bootloader) {
    case config::Bootloader::MorvaneUboot:
        return std::make_unique<MorvaneUbootMode>(config, std::move(*parts));
    case config::Bootloader::RaspberryPi:
        return std::make_unique<RaspberryPiMode>(config, std::move(*parts));
    case config::Bootloader::Custom:
        // Checked here so that a missing command fails at creation and not at the first switch.
        if (!config.switch_part_command) {
            return fail("custom bootloader requires a switch part command config");
        }
        return std::make_unique<CustomMode>(config, std::move(*parts));
    }
    return fail("unknown bootloader mode");
}

}  // namespace

Result<platform::Part> BootloaderMode::prepare() const {
    return platform::find_running_part(parts_, {config_.determine_boot_part_script});
}

Result<void> BootloaderMode::clear_uboot_trial() const {
    const std::string path = fw_env_config(config_);
    // A missing environment configuration counts as success, so modes can call this on devices
    // that don't use these variables.
    if (!platform::exists(path)) {
        return {};
    }
    return set_uboot_env(path, {{"upgrade_available", "0"}, {"bootcount", "0"}});
}

Result<void> BootloaderMode::arm_uboot_trial() const {
    const std::string path = fw_env_config(config_);
    if (!platform::exists(path)) {
        return {};
    }
    // The count restarts at 0 so that boots counted earlier don't use up the new trial.
    return set_uboot_env(path, {{"upgrade_available", "1"}, {"bootcount", "0"}});
}

Result<std::unique_ptr<BootloaderMode>> create_mode(const config::Config& config) {
    const std::optional<config::Bootloader>& bootloader = config.bootloader;
    if (!bootloader) {
        QOR_ERROR("qor::bootloader", "Morvane client starting with no bootloader set - file only mode");
        return nullptr;
    }
    // This switch only logs, so the start message appears even when `make_mode` then fails.
    switch (*bootloader) {
    case config::Bootloader::MorvaneUboot:
        QOR_ERROR("qor::bootloader::morvane_uboot",
                  "Morvane client starting in Morvane-UBoot bootloader mode");
        break;
    case config::Bootloader::RaspberryPi:
        QOR_ERROR("qor::bootloader::raspberry_pi", "Morvane client starting in RaspberryPi bootloader mode");
        break;
    case config::Bootloader::Custom:
        QOR_ERROR("qor::bootloader::custom", "Morvane client starting in custom bootloader mode");
        break;
    }
    return make_mode(config, *bootloader);
}

Result<void> set_other_part_to_boot(const BootloaderMode* mode, platform::Part next) {
    QOR_WARN("qor::bootloader", "setting other part to boot up");
    if (mode == nullptr) {
        return fail("cant handle rootfs");
    }
    return mode->switch_part(next);
}

}  // namespace qor::bootloader
