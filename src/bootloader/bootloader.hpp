// Bootloader modes: how the next boot is pointed at the other root-file-system
// part, how a good boot of it is confirmed, and how the device is kept on
// the part it runs. The mode object is made once at start-up and handed to
// every cycle as an optional pointer (null in file-only mode).
#pragma once

#include <memory>
#include <optional>

#include "config/config.hpp"
#include "core/error.hpp"
#include "platform/partition.hpp"

namespace qor::bootloader {

class BootloaderMode {
public:
    BootloaderMode(const config::Config& config, platform::PartPaths parts)
        : config_(config), parts_(std::move(parts)) {}
    BootloaderMode(const BootloaderMode&) = delete;
    BootloaderMode& operator=(const BootloaderMode&) = delete;
    virtual ~BootloaderMode() = default;

    // The platform's partition step: the part the device runs now.
    [[nodiscard]] virtual Result<platform::Part> prepare() const;
    // Makes the next boot try `next`, whose image was just written; a boot
    // of it that does not come up returns to the running part.
    [[nodiscard]] virtual Result<void> switch_part(platform::Part next) const = 0;
    // `running` came up well: it stays the part that boots.
    [[nodiscard]] virtual Result<void> confirm(platform::Part running) const = 0;
    // The device is to stay on `running` (it fell back there, or a switch
    // away from it is undone): no trial of the other part is left armed.
    [[nodiscard]] virtual Result<void> stay_on(platform::Part running) const { return confirm(running); }

    [[nodiscard]] const platform::PartPaths& parts() const { return parts_; }

protected:
    [[nodiscard]] const config::Config& config() const { return config_; }
    // Where the configured libubootenv configuration exists: clears the trial
    // (upgrade_available=0, bootcount=0).
    [[nodiscard]] Result<void> clear_uboot_trial() const;
    // Where it exists: arms a trial (upgrade_available=1, bootcount=0).
    [[nodiscard]] Result<void> arm_uboot_trial() const;

private:
    const config::Config& config_;
    platform::PartPaths parts_;
};

// Logs the mode's start message (error level). Absent: success with no mode
// (file-only). A mode needs `part_a` and `part_b` (a block device or a
// regular file each); the custom mode its `switch_part_command`.
[[nodiscard]] Result<std::unique_ptr<BootloaderMode>> create_mode(const config::Config& config);

// Logs "setting other part to boot up" (warn); with a mode, makes the next
// boot try `next`; without one, "cant handle rootfs".
[[nodiscard]] Result<void> set_other_part_to_boot(const BootloaderMode* mode, platform::Part next);

}  // namespace qor::bootloader
