#include "bootloader/bootloader.hpp"

#include <string>

#include "bootloader/modes.hpp"
#include "core/log.hpp"
#include "platform/fs.hpp"
#include "platform/partition.hpp"

namespace qor::bootloader {

std::unique_ptr<BootloaderMode> make_mode(const config::Config& config) {
    if (!config.bootloader) {
        return nullptr;
    }
    switch (*config.bootloader) {
    case config::Bootloader::MorvaneUboot:
        return std::make_unique<MorvaneUbootMode>(config.boot_directory);
    case config::Bootloader::RaspberryPi:
        return std::make_unique<RaspberryPiMode>();
    case config::Bootloader::Custom:
        return std::make_unique<CustomMode>(config.switch_part_command);
    }
    return nullptr;
}

Result<std::unique_ptr<BootloaderMode>> create_mode(const config::Config& config) {
    const std::optional<config::Bootloader>& bootloader = config.bootloader;
    if (!bootloader) {
        QOR_ERROR("qor::bootloader", "Morvane client starting with no bootloader set - file only mode");
        return nullptr;
    }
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
    // The mode is built and dropped: this platform only runs in file-only mode.
    static_cast<void>(make_mode(config));
    return fail(
        std::string(platform::os_name()) +
        " supports file only mode exclusively. Update bootloader field of configuration file to proceed");
}

Result<void> set_other_part_to_boot(const BootloaderMode* mode) {
    QOR_WARN("qor::bootloader", "setting other part to boot up");
    if (mode == nullptr) {
        return fail("cant handle rootfs");
    }
    return platform::partition_step();
}

}  // namespace qor::bootloader
