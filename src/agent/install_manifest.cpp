#include "agent/install_manifest.hpp"

#include "backend/status.hpp"
#include "bootloader/bootloader.hpp"
#include "core/log.hpp"
#include "file/install.hpp"
#include "manifest/read.hpp"
#include "platform/exit.hpp"
#include "platform/process.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor::manifest";

void revert_files(const std::vector<manifest::FileEntry>& files, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        file::revert_file(files[i]);
    }
}

Result<void> install_files(const std::vector<manifest::FileEntry>& files) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        const manifest::FileEntry& entry = files[i];
        QOR_WARN(kTarget, "installing {}...", entry.name);
        auto installed = file::install_file(entry);
        if (!installed) {
            QOR_ERROR(kTarget, "{}\nerror installing file {}, attempt to revert all installed files",
                      installed.error().message(), entry.name);
            revert_files(files, i);
            return std::unexpected(
                Error::with_status(UpdateStatus::FailInstall, std::move(installed.error())));
        }
        QOR_WARN(kTarget, "installed {}", entry.name);
    }
    return {};
}

}  // namespace

Result<void> install_manifest(manifest::Manifest& manifest, const bootloader::BootloaderMode* mode) {
    const manifest::ManifestDelta delta = manifest::manifest_delta(manifest);
    if (auto installed = install_files(delta.files); !installed) {
        return installed;
    }
    if (!platform::run_script(manifest.info().post_install)) {
        QOR_ERROR(kTarget, "Post_install script err, reverting");
        revert_files(delta.files, delta.files.size());
        return std::unexpected(Error::from_status(UpdateStatus::FailPostInstall));
    }
    if (!delta.rootfs) {
        if (!manifest.info().post_reboot) {
            backend::set_update_status(UpdateStatus::Pass, &manifest);
            return {};
        }
        backend::set_update_status(UpdateStatus::PendingReboot, &manifest);
        // Without a restart the status stays PendingReboot in manifest.tentative;
        // the next start of the agent runs the post-reboot command.
        if (auto restarted = platform::reboot_device(); !restarted) {
            QOR_ERROR(kTarget, "{}", restarted.error().report());
        }
        return {};
    }
    backend::set_update_status(UpdateStatus::PendingReboot, &manifest);
    (void)bootloader::set_other_part_to_boot(mode);
    revert_files(delta.files, delta.files.size());
    return std::unexpected(Error::from_status(UpdateStatus::FailStage));
}

}  // namespace qor::agent
