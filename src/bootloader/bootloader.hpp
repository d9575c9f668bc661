// Bootloader modes: how the next boot is pointed at the other root-file-system
// part. The mode object is made once at start-up and handed to every cycle
// as an optional pointer (null in file-only mode). On this platform every
// configured mode is refused at start-up, and each operation ends in the
// platform's partition step, which is not available here.
#pragma once

#include <memory>
#include <optional>

#include "config/config.hpp"
#include "core/error.hpp"

namespace qor::bootloader {

class BootloaderMode {
public:
    BootloaderMode() = default;
    BootloaderMode(const BootloaderMode&) = delete;
    BootloaderMode& operator=(const BootloaderMode&) = delete;
    virtual ~BootloaderMode() = default;

    [[nodiscard]] virtual Result<void> prepare() const = 0;
    // Makes the next boot use the other part.
    [[nodiscard]] virtual Result<void> switch_part() const = 0;
};

// Logs the mode's start message (error level). Absent: success with no mode
// (file-only). Any mode: "linux supports file only mode exclusively. Update
// bootloader field of configuration file to proceed".
[[nodiscard]] Result<std::unique_ptr<BootloaderMode>> create_mode(
    std::optional<config::Bootloader> bootloader);

// The mode object for `bootloader`, without announcement or refusal.
[[nodiscard]] std::unique_ptr<BootloaderMode> make_mode(config::Bootloader bootloader);

// Logs "setting other part to boot up" (warn); with a mode, the platform's
// partition step; without one, "cant handle rootfs".
[[nodiscard]] Result<void> set_other_part_to_boot(const BootloaderMode* mode);

}  // namespace qor::bootloader
