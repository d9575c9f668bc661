#include "agent/install_manifest.hpp"

#include "agent/status.hpp"
#include "bootloader/bootloader.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "downloader/resume.hpp"
#include "install/install.hpp"
#include "manifest/read.hpp"
#include "platform/durable.hpp"
#include "platform/exit.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor::manifest";
constexpr const char* kJournalName = "install.journal";

struct Attempt {
    install::InstallJournal journal;
    platform::FlushSet flush;
};

void revert_files(const std::vector<manifest::FileEntry>& files, std::size_t count,
                  const install::InstallJournal& journal) {
    for (std::size_t i = 0; i < count; ++i) {
        install::revert_file(files[i], &journal);
    }
}

Result<void> install_files(const std::vector<manifest::FileEntry>& files, Attempt& attempt) {
    const install::InstallContext context{&attempt.journal, &attempt.flush};
    for (std::size_t i = 0; i < files.size(); ++i) {
        const manifest::FileEntry& entry = files[i];
        QOR_WARN(kTarget, "installing {}...", terminal_safe(entry.name));
        // An interrupted attempt may have put this entry in place already;
        // if it fails now, it goes back with the others.
        const bool placed_before = install::placed_by_earlier_attempt(entry, attempt.journal);
        auto installed = install::install_file(entry, context);
        if (!installed) {
            QOR_ERROR(kTarget, "{}\nerror installing file {}, attempt to revert all installed files",
                      installed.error().message(), terminal_safe(entry.name));
            QOR_DEBUG(kTarget, "installing {} failed: {}", qor::quoted(entry.install_location),
                      installed.error().report());
            revert_files(files, placed_before ? i + 1 : i, attempt.journal);
            return std::unexpected(
                Error::with_status(UpdateStatus::FailInstall, std::move(installed.error())));
        }
        QOR_WARN(kTarget, "installed {}", terminal_safe(entry.name));
    }
    return {};
}

// Everything installed reaches stable storage before a status records it.
Result<void> make_durable(const std::vector<manifest::FileEntry>& files, Attempt& attempt) {
    auto flushed = attempt.flush.flush();
    if (!flushed) {
        revert_files(files, files.size(), attempt.journal);
        return std::unexpected(Error::with_status(UpdateStatus::FailInstall, std::move(flushed.error())));
    }
    return {};
}

Result<void> install_attempt(const Context& ctx, manifest::Manifest& manifest,
                             const bootloader::BootloaderMode* mode, const manifest::ManifestDelta& delta,
                             Attempt& attempt) {
    if (auto installed = install_files(delta.files, attempt); !installed) {
        return installed;
    }
    if (auto ran = platform::run_script(manifest.info().post_install); !ran) {
        QOR_ERROR(kTarget, "Post_install script err, reverting");
        QOR_ERROR(kTarget, "{}", ran.error().report());
        revert_files(delta.files, delta.files.size(), attempt.journal);
        return std::unexpected(Error::from_status(UpdateStatus::FailPostInstall));
    }
    if (auto durable = make_durable(delta.files, attempt); !durable) {
        return durable;
    }
    if (!delta.rootfs) {
        if (!manifest.info().post_reboot) {
            record_status(ctx, UpdateStatus::Pass, &manifest);
            attempt.journal.remove();
            return {};
        }
        // The journal stays: a failing post-reboot command reverts with it.
        record_status(ctx, UpdateStatus::PendingReboot, &manifest);
        // Without a restart the status stays PendingReboot in manifest.tentative;
        // the next start of the agent runs the post-reboot command.
        if (auto restarted = platform::reboot_device(); !restarted) {
            QOR_ERROR(kTarget, "{}", restarted.error().report());
        }
        return {};
    }
    record_status(ctx, UpdateStatus::PendingReboot, &manifest);
    (void)bootloader::set_other_part_to_boot(mode);
    revert_files(delta.files, delta.files.size(), attempt.journal);
    return std::unexpected(Error::from_status(UpdateStatus::FailStage));
}

}  // namespace

install::InstallJournal load_install_journal(const config::Config& config,
                                             const manifest::ManifestInfo& info) {
    return install::InstallJournal::load(platform::join(config.persistent_directory, kJournalName), info.id,
                                         info.version);
}

Result<void> install_manifest(const Context& ctx, manifest::Manifest& manifest,
                              const bootloader::BootloaderMode* mode) {
    const manifest::ManifestDelta delta = manifest::manifest_delta(ctx.config, manifest);
    Attempt attempt{load_install_journal(ctx.config, manifest.info()), {}};
    // Recorded once, before the first backup is made; nothing has changed yet
    // when this fails.
    if (auto recorded = attempt.journal.record(delta.files); !recorded) {
        return std::unexpected(Error::with_status(UpdateStatus::FailInstall, std::move(recorded.error())));
    }
    auto installed = install_attempt(ctx, manifest, mode, delta, attempt);
    if (!installed) {
        // Reverted: what the journal guarded is back in place.
        attempt.journal.remove();
    }
    // Whatever the outcome, no later attempt goes on from these downloads.
    downloader::discard_resume(manifest.info().files);
    return installed;
}

}  // namespace qor::agent
