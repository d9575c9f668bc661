// The three mode implementations; internal to the bootloader module (tests
// build them directly to reach their file paths).
#pragma once

#include <string>

#include "bootloader/bootloader.hpp"

namespace qor::bootloader {

// Runs the configured `switch_part_command`.
class CustomMode final : public BootloaderMode {
public:
    [[nodiscard]] Result<void> prepare() const override;
    [[nodiscard]] Result<void> switch_part() const override;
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
    [[nodiscard]] Result<void> prepare() const override;
    [[nodiscard]] Result<void> switch_part() const override;
};

}  // namespace qor::bootloader
