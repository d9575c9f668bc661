// The three mode implementations; internal to the bootloader module (tests
// build them directly to reach their file paths).
#pragma once

#include <string>

#include "bootloader/bootloader.hpp"

namespace qor::bootloader {

// Runs `switch_part_command` (and `confirm_part_command`) with the part in
// the environment: QOR_NEXT_PART / QOR_NEXT_PART_DEVICE, QOR_PART / QOR_PART_DEVICE.
class CustomMode final : public BootloaderMode {
public:
    using BootloaderMode::BootloaderMode;
    [[nodiscard]] Result<void> switch_part(platform::Part next) const override;
    [[nodiscard]] Result<void> confirm(platform::Part running) const override;
};

// Tries the other part through the firmware's trial boot: the kernel
// arguments of "/boot/cmdline.txt" with `root=` naming the other part go to
// "cmdline.tryboot.txt" beside it, which config.txt's [tryboot] section names.
class RaspberryPiMode final : public BootloaderMode {
public:
    RaspberryPiMode(const config::Config& config, platform::PartPaths parts,
                    std::string cmdline_path = std::string(config::kCmdlinePath))
        : BootloaderMode(config, std::move(parts)), cmdline_path_(std::move(cmdline_path)) {}
    [[nodiscard]] Result<void> switch_part(platform::Part next) const override;
    [[nodiscard]] Result<void> confirm(platform::Part running) const override;
    [[nodiscard]] Result<void> stay_on(platform::Part running) const override;

private:
    [[nodiscard]] std::string tryboot_path() const;
    std::string cmdline_path_;
};

// The boot mode word of "morvaneboot.data" in `boot_directory` names the
// part that boots (10 = a, 11 = b).
class MorvaneUbootMode final : public BootloaderMode {
public:
    using BootloaderMode::BootloaderMode;
    [[nodiscard]] Result<void> switch_part(platform::Part next) const override;
    [[nodiscard]] Result<void> confirm(platform::Part running) const override;
    [[nodiscard]] Result<void> stay_on(platform::Part running) const override;
};

// The kernel arguments of `cmdline` with its `root=` made to name the part
// at `device` (a "/dev/…" value) or with `partuuid` (a "PARTUUID=" value).
// Errors: no root=, a form other than these two, or no PARTUUID known.
[[nodiscard]] Result<std::string> cmdline_for_part(std::string_view cmdline, const std::string& device,
                                                   const std::optional<std::string>& partuuid);

// The word in "morvaneboot.data" bytes: 10 or 11, or the error of a short
// file or of another value ("cant get booting mode, invalid val read {n}").
[[nodiscard]] Result<platform::Part> boot_word_part(std::string_view data);

}  // namespace qor::bootloader
