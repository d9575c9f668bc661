#include "agent/post_reboot.hpp"

#include <fmt/format.h>

#include "bootloader/bootloader.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "manifest/read.hpp"
#include "platform/exit.hpp"
#include "platform/process.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor";

using platform::Part;

void log_unsaved(const Result<void>& saved) {
    if (!saved) {
        QOR_ERROR(kTarget, "{}", saved.error().report());
    }
}

void record_part(const Context& ctx, Part part) {
    log_unsaved(config::set_last_booted_part(ctx.state, platform::letter(part)));
}

// Makes the next boot try `part` and restarts the device; a failure is
// logged, and the next start of the agent in this same boot tries again.
void switch_and_restart(const Context& ctx, const bootloader::BootloaderMode& mode, Part part) {
    if (auto switched = bootloader::set_other_part_to_boot(&mode, part); !switched) {
        QOR_ERROR(kTarget, "{}", switched.error().report());
        return;
    }
    QOR_WARN(kTarget, "restarting the device to boot part {}", platform::letter(part));
    if (auto restarted = platform::restart_device(ctx.config.reboot_command); !restarted) {
        QOR_ERROR(kTarget, "{}", restarted.error().report());
    }
}

// The failed post-reboot command and its two log lines, whose wording is part
// of the log format users' tools match (see core/log.hpp).
Error post_reboot_failure(Error cause) {
    Error error("failed post_reboot script", std::move(cause));
    QOR_ERROR(kTarget, "Update failed. Reverting to previous manifest");
    QOR_INFO(kTarget, "err Err({})", error.report());
    return error;
}

// Records FailReboot and reverts the files the release changed; with
// `back_to_previous` the transaction then waits for the device to return to
// its previous part. False when nothing could be put on record.
bool fail_reboot(const Context& ctx, manifest::Manifest& manifest, const Error& error,
                 bool back_to_previous) {
    // On record before the status, so a cut anywhere from here is finished
    // by the next start.
    if (auto begun = ctx.store.begin_revert(UpdateStatus::FailReboot, back_to_previous); !begun) {
        // The release still waits for its restart; the next start tries again.
        QOR_ERROR(kTarget, "{}", begun.error().report());
        return false;
    }
    log_unsaved(ctx.store.record(UpdateStatus::FailReboot, manifest, &error));
    ctx.store.revert(manifest::manifest_delta(ctx.config, manifest).files);
    return true;
}

// A release without an image (or one left by an agent without a mode): its
// post-reboot command decides.
void check_files_release(const Context& ctx, manifest::Manifest& manifest,
                         const bootloader::BootloaderMode* mode) {
    auto ran = platform::run_script(manifest.info().post_reboot);
    if (ran) {
        // Unsaved, the Pass is written again at the next cycle or start.
        log_unsaved(ctx.store.record(UpdateStatus::Pass, manifest));
        return;
    }
    const Error error = post_reboot_failure(std::move(ran.error()));
    if (!fail_reboot(ctx, manifest, error, false)) {
        return;
    }
    if (manifest.info().rootfs && mode == nullptr) {
        if (auto switched = bootloader::set_other_part_to_boot(nullptr, Part::A); !switched) {
            QOR_DEBUG(kTarget, "{}", switched.error().report());
        }
    }
}

// The new part runs: its post-reboot command, then the bootloader's
// confirmation, make it the part that boots; otherwise the device returns
// to the previous part.
void check_new_part(const Context& ctx, manifest::Manifest& manifest, const bootloader::BootloaderMode& mode,
                    const transaction::PartSwitch& parts) {
    Result<void> good = platform::run_script(manifest.info().post_reboot);
    if (good) {
        good = mode.confirm(parts.target);
        if (!good) {
            good = fail(fmt::format("can't confirm the boot of part {}", platform::letter(parts.target)),
                        std::move(good.error()));
        }
    }
    if (good) {
        record_part(ctx, parts.target);
        log_unsaved(ctx.store.record(UpdateStatus::Pass, manifest));
        return;
    }
    const Error error = post_reboot_failure(std::move(good.error()));
    if (fail_reboot(ctx, manifest, error, true)) {
        switch_and_restart(ctx, mode, parts.previous);
    }
}

// The bootloader fell back: the new part did not come up. It is not pointed
// at again; the device stays where it runs.
void check_fallback(const Context& ctx, manifest::Manifest& manifest, const bootloader::BootloaderMode& mode,
                    const transaction::PartSwitch& parts, Part running) {
    const Error error(
        fmt::format("the device came back on part {} instead of part {}: the new part did not "
                    "come up, and the bootloader returned to the previous one",
                    platform::letter(running), platform::letter(parts.target)));
    QOR_ERROR(kTarget, "{}", error.message());
    // Before the status: until FailReboot is on record, each start does it again.
    if (auto stayed = mode.stay_on(running); !stayed) {
        QOR_ERROR(kTarget, "{}", stayed.error().report());
    }
    fail_reboot(ctx, manifest, error, false);
}

// After a failed new part, the device was sent back to its previous part.
void check_return(const Context& ctx, const bootloader::BootloaderMode& mode,
                  const transaction::PartSwitch& parts, Part running) {
    if (parts.boot_id == platform::boot_id()) {
        QOR_WARN(kTarget, "the device has not restarted into part {} yet", platform::letter(parts.previous));
        switch_and_restart(ctx, mode, parts.previous);
        return;
    }
    if (running == parts.previous) {
        if (auto confirmed = mode.confirm(running); !confirmed) {
            QOR_ERROR(kTarget, "{}", confirmed.error().report());
        }
        QOR_WARN(kTarget, "the device is back on part {}", platform::letter(running));
    } else {
        QOR_ERROR(kTarget, "the device did not come back on part {}; it runs part {}",
                  platform::letter(parts.previous), platform::letter(running));
    }
    ctx.store.end_return();
}

}  // namespace

void check_post_reboot(const Context& ctx, const bootloader::BootloaderMode* mode,
                       std::optional<Part> running) {
    const std::optional<transaction::PartSwitch> parts = ctx.store.part_switch();
    const bool image = mode != nullptr && running && parts;
    if (image && ctx.store.phase() == transaction::Phase::Returning) {
        check_return(ctx, *mode, *parts, *running);
        return;
    }
    auto tentative = manifest::load_manifest_file(ctx.config, manifest::ManifestFile::Tentative);
    if (!tentative) {
        return;
    }
    if (tentative->info().status != UpdateStatus::PendingReboot) {
        manifest::write_back(*tentative);
        return;
    }
    manifest::Manifest& manifest = *tentative;
    if (!image || ctx.store.phase() != transaction::Phase::AwaitingReboot) {
        check_files_release(ctx, manifest, mode);
        return;
    }
    if (parts->boot_id == platform::boot_id()) {
        // The switch or the restart was cut short: both are done again.
        QOR_WARN(kTarget, "release {} waits for the device to restart into part {}", manifest.info().version,
                 platform::letter(parts->target));
        switch_and_restart(ctx, *mode, parts->target);
        return;
    }
    if (*running == parts->target) {
        check_new_part(ctx, manifest, *mode, *parts);
    } else {
        check_fallback(ctx, manifest, *mode, *parts, *running);
    }
}

}  // namespace qor::agent
