// The three mode implementations; internal to the bootloader module (tests
// build them directly to reach their file paths).
#pragma once

#include <optional>
#include <string>

#include "bootloader/bootloader.hpp"

namespace qor::bootloader {

// Runs the configured `switch_part_command`.
class CustomMode final : public BootloaderMode {
public:
    explicit CustomMode(std::optional<std::string> switch_part_command)
        : switch_part_command_(std::move(switch_part_command)) {}
    [[nodiscard]] Result<void> prepare() const override;
    [[nodiscard]] Result<void> switch_part() const override;

private:
    std::optional<std::string> switch_part_command_;
};

// Reads the kernel command line ("/boot/cmdline.txt").
class RaspberryPiMode final : public BootloaderMode {
public:
    explicit RaspberryPiMode(std::string cmdline_path = std::string(config::kCmdlinePath))
        : cmdline_path_(std::move(cmdline_path)) {}
    [[nodiscard]] Result<void> prepare() const override;
    [[nodiscard]] Result<void> switch_part() const override;

private:
    std::string cmdline_path_;
};

// Flips the boot mode word of "morvaneboot.data" in `boot_directory`.
class MorvaneUbootMode final : public BootloaderMode {
public:
    explicit MorvaneUbootMode(std::string boot_directory) : boot_directory_(std::move(boot_directory)) {}
    [[nodiscard]] Result<void> prepare() const override;
    [[nodiscard]] Result<void> switch_part() const override;

private:
    std::string boot_directory_;
};

}  // namespace qor::bootloader
