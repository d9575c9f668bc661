#include "agent/post_reboot.hpp"

#include "agent/install_manifest.hpp"
#include "agent/status.hpp"
#include "bootloader/bootloader.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "install/install.hpp"
#include "manifest/read.hpp"
#include "platform/process.hpp"

namespace qor::agent {

void check_post_reboot(const Context& ctx, const bootloader::BootloaderMode* mode) {
    auto tentative = manifest::load_manifest_file(ctx.config, manifest::ManifestFile::Tentative);
    if (!tentative || tentative->info().status != UpdateStatus::PendingReboot) {
        return;
    }
    manifest::Manifest& manifest = *tentative;
    const install::InstallJournal journal = load_install_journal(ctx.config, manifest.info());
    auto ran = platform::run_script(manifest.info().post_reboot);
    if (ran) {
        record_status(ctx, UpdateStatus::Pass, &manifest);
        mark_tentative_passed(ctx, manifest.info());
        journal.remove();
        return;
    }
    const Error error("failed post_reboot script", std::move(ran.error()));
    QOR_ERROR("qor", "Update failed. Reverting to previous manifest");
    QOR_INFO("qor", "err Err({})", error.report());
    record_status(ctx, UpdateStatus::FailReboot, &manifest, &error);
    const manifest::ManifestDelta delta = manifest::manifest_delta(ctx.config, manifest);
    for (const manifest::FileEntry& entry : delta.files) {
        install::revert_file(entry, &journal);
    }
    journal.remove();
    if (manifest.info().rootfs) {
        (void)bootloader::set_other_part_to_boot(mode);
    }
}

}  // namespace qor::agent
