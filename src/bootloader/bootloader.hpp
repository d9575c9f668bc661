// Bootloader modes: how the next boot is pointed at the other root-file-system
// part. The mode object is made once at start-up and handed to every cycle
// as an optional pointer (null in file-only mode).
//
// Code that never runs in a shipped agent: on this platform `create_mode`
// refuses every configured mode, so start-up ends before a cycle could use
// one, and each mode's operations end in the platform's partition step,
// which is not available here either. The modes are still part of the
// system: the configuration accepts the "bootloader" values, the cycle keeps
// the partition path, and a port with a partition step (platform/partition)
// turns them on in `create_mode`. So they are built with every build and
// unit-tested (tests construct them directly), to keep that path compiling
// and correct until then.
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
[[nodiscard]] Result<std::unique_ptr<BootloaderMode>> create_mode(const config::Config& config);

// The mode object for the configured `bootloader` (null when none), without
// announcement or refusal.
[[nodiscard]] std::unique_ptr<BootloaderMode> make_mode(const config::Config& config);

// Logs "setting other part to boot up" (warn); with a mode, the platform's
// partition step; without one, "cant handle rootfs".
[[nodiscard]] Result<void> set_other_part_to_boot(const BootloaderMode* mode);

}  // namespace qor::bootloader
