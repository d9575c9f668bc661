#include "agent/install_manifest.hpp"

#include "bootloader/bootloader.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "downloader/resume.hpp"
#include "install/install.hpp"
#include "manifest/read.hpp"
#include "platform/durable.hpp"
#include "platform/exit.hpp"
#include "platform/partition.hpp"
#include "platform/process.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor::manifest";

using Failed = std::unexpected<InstallFailure>;
using Entries = std::vector<manifest::FileEntry>;

Failed failed(Error error) {
    return std::unexpected(InstallFailure{std::move(error), false});
}

// The renames reach the disk before the caller records `failure`. Unsaved,
// the record still says "installing", which the next start undoes the same way.
void revert_files(const Context& ctx, const Entries& entries, UpdateStatus failure) {
    if (auto begun = ctx.store.begin_revert(failure); !begun) {
        QOR_ERROR(kTarget, "{}", begun.error().report());
    }
    ctx.store.revert(entries);
}

// The entries before `failed_at`, and the failed one too when it was left
// half done (its previous content moved aside, say).
Entries to_revert(const Context& ctx, const Entries& files, std::size_t failed_at) {
    Entries entries(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(failed_at));
    const manifest::FileEntry& failed_entry = files[failed_at];
    const install::EntryRecord* record = ctx.store.record_of(failed_entry);
    if (record != nullptr && !install::is_whole(failed_entry, *record)) {
        entries.push_back(failed_entry);
    }
    return entries;
}

Result<void> install_files(const Context& ctx, const Entries& files, platform::FlushSet& flush) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const manifest::FileEntry& entry = files[i];
        QOR_WARN(kTarget, "installing {}...", terminal_safe(entry.name));
        auto installed = install::install_file(entry, {ctx.store.record_of(entry), &flush});
        if (!installed) {
            QOR_ERROR(kTarget, "{}\nerror installing file {}, attempt to revert all installed files",
                      installed.error().message(), terminal_safe(entry.name));
            QOR_DEBUG(kTarget, "installing {} failed: {}", qor::quoted(entry.install_location),
                      installed.error().report());
            revert_files(ctx, to_revert(ctx, files, i), UpdateStatus::FailInstall);
            // The failed entry's own revert (after its post-install command) is in here.
            if (auto flushed = flush.flush(); !flushed) {
                QOR_ERROR(kTarget, "{}", flushed.error().report());
            }
            return std::unexpected(
                Error::with_status(UpdateStatus::FailInstall, std::move(installed.error())));
        }
        QOR_WARN(kTarget, "installed {}", terminal_safe(entry.name));
    }
    return {};
}

// A final status that could not be saved: the install is undone as a crash
// would be, unless the status is on record already.
Failed unsaved(const Context& ctx, const Entries& files, Error error) {
    ctx.store.abandon_install(files);
    return std::unexpected(InstallFailure{std::move(error), true});
}

std::expected<void, InstallFailure> finish(const Context& ctx, manifest::Manifest& manifest,
                                           const Entries& files, const bootloader::BootloaderMode* mode) {
    if (!manifest.info().post_reboot) {
        if (auto passed = ctx.store.record(UpdateStatus::Pass, manifest); !passed) {
            return unsaved(ctx, files, std::move(passed.error()));
        }
        return {};
    }
    if (auto pending = ctx.store.record(UpdateStatus::PendingReboot, manifest); !pending) {
        return unsaved(ctx, files, std::move(pending.error()));
    }
    // Without a restart the status stays PendingReboot in manifest.tentative;
    // the next start of the agent runs the post-reboot command. A device
    // without a bootloader mode is never restarted by the agent.
    auto restarted =
        mode == nullptr ? platform::reboot_device() : platform::restart_device(ctx.config.reboot_command);
    if (!restarted) {
        QOR_ERROR(kTarget, "{}", restarted.error().report());
    }
    return {};
}

// The image is on the other part: PendingReboot, the bootloader told to try
// that part, and the device restarted. A switch that fails leaves the device
// on its part and the release ends in FailStage.
std::expected<void, InstallFailure> switch_and_restart(const Context& ctx, manifest::Manifest& manifest,
                                                       const Entries& files,
                                                       const bootloader::BootloaderMode& mode) {
    const std::optional<transaction::PartSwitch> parts = ctx.store.part_switch();
    if (!parts) {
        revert_files(ctx, files, UpdateStatus::FailStage);
        return failed(
            Error::with_status(UpdateStatus::FailStage, Error("no image was written for this release")));
    }
    if (auto pending = ctx.store.record(UpdateStatus::PendingReboot, manifest); !pending) {
        return unsaved(ctx, files, std::move(pending.error()));
    }
    if (auto switched = bootloader::set_other_part_to_boot(&mode, parts->target); !switched) {
        QOR_ERROR(kTarget, "{}", switched.error().report());
        if (auto stayed = mode.stay_on(parts->previous); !stayed) {
            QOR_ERROR(kTarget, "{}", stayed.error().report());
        }
        revert_files(ctx, files, UpdateStatus::FailStage);
        return failed(Error::with_status(UpdateStatus::FailStage, std::move(switched.error())));
    }
    QOR_WARN(kTarget, "restarting the device to boot part {}", platform::letter(parts->target));
    if (auto restarted = platform::restart_device(ctx.config.reboot_command); !restarted) {
        QOR_ERROR(kTarget, "{}", restarted.error().report());
    }
    return {};
}

std::expected<void, InstallFailure> install_attempt(const Context& ctx, manifest::Manifest& manifest,
                                                    const bootloader::BootloaderMode* mode,
                                                    const manifest::ManifestDelta& delta) {
    platform::FlushSet flush;
    if (auto installed = install_files(ctx, delta.files, flush); !installed) {
        return failed(std::move(installed.error()));
    }
    if (auto ran = platform::run_script(manifest.info().post_install); !ran) {
        QOR_ERROR(kTarget, "Post_install script err, reverting");
        QOR_ERROR(kTarget, "{}", ran.error().report());
        revert_files(ctx, delta.files, UpdateStatus::FailPostInstall);
        return failed(Error::from_status(UpdateStatus::FailPostInstall));
    }
    // Everything installed reaches stable storage before a status records it.
    if (auto flushed = flush.flush(); !flushed) {
        revert_files(ctx, delta.files, UpdateStatus::FailInstall);
        return failed(Error::with_status(UpdateStatus::FailInstall, std::move(flushed.error())));
    }
    if (!delta.rootfs) {
        return finish(ctx, manifest, delta.files, mode);
    }
    if (mode == nullptr) {
        // A release whose image was written by an agent with a mode.
        if (auto pending = ctx.store.record(UpdateStatus::PendingReboot, manifest); !pending) {
            return unsaved(ctx, delta.files, std::move(pending.error()));
        }
        if (auto switched = bootloader::set_other_part_to_boot(nullptr, platform::Part::A); !switched) {
            QOR_DEBUG(kTarget, "{}", switched.error().report());
        }
        revert_files(ctx, delta.files, UpdateStatus::FailStage);
        return failed(Error::from_status(UpdateStatus::FailStage));
    }
    return switch_and_restart(ctx, manifest, delta.files, *mode);
}

}  // namespace

std::expected<void, InstallFailure> install_manifest(const Context& ctx, manifest::Manifest& manifest,
                                                     const bootloader::BootloaderMode* mode) {
    manifest::ManifestDelta delta = manifest::manifest_delta(ctx.config, manifest);
    // Installed from their staged files: an inline location, up to most of a
    // 10 MiB manifest, is not held twice through the install.
    for (manifest::FileEntry& entry : delta.files) {
        std::string().swap(entry.download_location);
    }
    // Staged files that waited for a restart: what is in them now is checked.
    if (manifest.info().status == UpdateStatus::PendingRestart) {
        if (auto staged = ctx.store.check_staged(delta.files); !staged) {
            return failed(std::move(staged.error()));
        }
    }
    // Nothing has changed yet when this fails.
    if (auto begun = ctx.store.begin_install(manifest, delta.files); !begun) {
        return failed(Error::with_status(UpdateStatus::FailInstall, std::move(begun.error())));
    }
    auto installed = install_attempt(ctx, manifest, mode, delta);
    // Whatever the outcome, no later attempt goes on from these downloads.
    downloader::discard_resume(manifest.info().files);
    return installed;
}

}  // namespace qor::agent
