#include "agent/post_reboot.hpp"

#include "bootloader/bootloader.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "manifest/read.hpp"
#include "platform/process.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor";

void log_unsaved(const Result<void>& saved) {
    if (!saved) {
        QOR_ERROR(kTarget, "{}", saved.error().report());
    }
}

}  // namespace

void check_post_reboot(const Context& ctx, const bootloader::BootloaderMode* mode) {
    auto tentative = manifest::load_manifest_file(ctx.config, manifest::ManifestFile::Tentative);
    if (!tentative) {
        return;
    }
    if (tentative->info().status != UpdateStatus::PendingReboot) {
        manifest::write_back(*tentative);
        return;
    }
    manifest::Manifest& manifest = *tentative;
    auto ran = platform::run_script(manifest.info().post_reboot);
    if (ran) {
        // Unsaved, the Pass is written again at the next cycle or start.
        log_unsaved(ctx.store.record(UpdateStatus::Pass, manifest));
        return;
    }
    const Error error("failed post_reboot script", std::move(ran.error()));
    QOR_ERROR(kTarget, "Update failed. Reverting to previous manifest");
    QOR_INFO(kTarget, "err Err({})", error.report());
    // On record before the status, so a cut anywhere from here is finished
    // by the next start.
    if (auto begun = ctx.store.begin_revert(UpdateStatus::FailReboot); !begun) {
        // The release still waits for its restart; the next start tries again.
        QOR_ERROR(kTarget, "{}", begun.error().report());
        return;
    }
    log_unsaved(ctx.store.record(UpdateStatus::FailReboot, manifest, &error));
    ctx.store.revert(manifest::manifest_delta(ctx.config, manifest).files);
    if (manifest.info().rootfs) {
        if (auto switched = bootloader::set_other_part_to_boot(mode); !switched) {
            QOR_DEBUG(kTarget, "{}", switched.error().report());
        }
    }
}

}  // namespace qor::agent
