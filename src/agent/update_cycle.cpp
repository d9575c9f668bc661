#include "agent/update_cycle.hpp"

#include <fmt/format.h>

#include <optional>

#include "agent/install_manifest.hpp"
#include "agent/status.hpp"
#include "backend/fetch_manifest.hpp"
#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/location.hpp"
#include "core/log.hpp"
#include "downloader/downloader.hpp"
#include "manifest/read.hpp"
#include "net/http.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "versioning/version.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor";
constexpr const char* kInhibitMarker = "MORVANE_INHIBIT_UPDATE";

// The manifest text, or nullopt when the device API has nothing new.
using ManifestText = std::optional<std::string>;

Result<std::string> read_manifest_location(const std::string& manifest_url) {
    QOR_INFO("qor::manifest", "Using manifest at path {}", manifest_url);
    auto location = url::parse_location(manifest_url);
    if (!location) {
        return std::unexpected(std::move(location.error()));
    }
    if (!location->is_url()) {
        return platform::read_text_file(location->value);
    }
    net::Request request;
    request.url = location->value;
    request.headers.push_back({"Authorization", "Bearer " + config::state().device_token});
    request.max_body = net::kMaxTextBody;
    auto response = net::http_agent().send(request);
    if (!response) {
        return std::unexpected(response.error().to_error());
    }
    return net::read_text(*response);
}

Result<ManifestText> obtain_manifest_text() {
    const config::Config& cfg = config::config();
    if (cfg.manifest_url) {
        auto text = read_manifest_location(*cfg.manifest_url);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        return ManifestText(std::move(*text));
    }
    const config::Persist& st = config::state();
    return backend::fetch_manifest(versioning::installed_version(), st.device_token, st.device_id,
                                   cfg.backup_manifest_url);
}

Error blocked_invalid(const Error& cause) {
    QOR_DEBUG(kTarget, "manifest from {} refused: {}",
              config::config().manifest_url.value_or("the device API"), cause.report());
    record_status(UpdateStatus::BlockedInvalid, nullptr);
    return Error(
        "can't fetch latest manifest - check network connectivity, or if device_enrollment_token is correct "
        "-- " +
        cause.message());
}

// What the tentative manifest says before a cycle fetches anything.
struct Tentative {
    // The deferred install ran; this is its result.
    std::optional<Result<void>> deferred;
    // Version of a release installed by this process that needs a restart.
    std::optional<std::uint32_t> awaiting_restart;
};

Result<void> install_deferred(manifest::Manifest& tentative, const bootloader::BootloaderMode* mode) {
    auto installed = install_manifest(tentative, mode);
    if (!installed) {
        return std::unexpected(report_install_failure(installed.error(), tentative));
    }
    if (tentative.info().status == UpdateStatus::Pass) {
        mark_tentative_passed(tentative.info());
    }
    return {};
}

Tentative check_tentative(const bootloader::BootloaderMode* mode) {
    auto tentative = manifest::load_manifest_file(manifest::ManifestFile::Tentative);
    if (!tentative) {
        return {};
    }
    if (tentative->info().status == UpdateStatus::PendingRestart) {
        return {install_deferred(*tentative, mode), std::nullopt};
    }
    if (tentative->info().status == UpdateStatus::PendingReboot) {
        return {std::nullopt, tentative->info().version};
    }
    return {};
}

// Records Started, runs the pre-install command, then downloads every changed
// file (and the partition image) to its staging place.
Result<void> start_and_download(manifest::Manifest& manifest, const manifest::ManifestDelta& delta) {
    record_status(UpdateStatus::Started, &manifest);
    if (auto pre = platform::run_script(manifest.info().pre_install); !pre) {
        return std::unexpected(Error::with_status(UpdateStatus::FailPreInstall, std::move(pre.error())));
    }
    downloader::Pipeline pipeline;
    for (const manifest::FileEntry& entry : delta.files) {
        auto fetched = downloader::fetch_file(entry, config::state().device_token, pipeline);
        if (!fetched) {
            return std::unexpected(
                Error::with_status(UpdateStatus::FailDownload, std::move(fetched.error())));
        }
        QOR_INFO("qor::manifest", "successfully fetched {}", manifest::to_debug_string(entry));
    }
    if (delta.rootfs) {
        QOR_INFO(kTarget, "fetching and installing partition {}", manifest::to_debug_string(*delta.rootfs));
        if (auto pre = platform::run_script(delta.rootfs->pre_install); !pre) {
            return std::unexpected(
                Error::with_status(UpdateStatus::FailInstall,
                                   Error::with_status(UpdateStatus::FailPreInstall, std::move(pre.error()))));
        }
    }
    return {};
}

// Takes a verified manifest that the version rules accepted from the delta to
// an installed release: refuse a partition without a bootloader, download,
// stop there when asked to, otherwise install.
Result<CycleEnd> update_to(manifest::Manifest& manifest, const bootloader::BootloaderMode* mode) {
    const manifest::ManifestInfo& info = manifest.info();
    if (!info.files.empty() || info.rootfs) {
        const manifest::ManifestDelta delta = manifest::manifest_delta(manifest);
        if (delta.files.empty() && !delta.rootfs) {
            QOR_INFO(kTarget, "identical manifest detected");
        } else {
            if (delta.rootfs && mode == nullptr) {
                return std::unexpected(report_install_failure(
                    Error("refusing manifest install, rootfs specified, but no bootloader set to handle it"),
                    manifest));
            }
            if (auto ready = start_and_download(manifest, delta); !ready) {
                return std::unexpected(report_install_failure(ready.error(), manifest));
            }
        }
    }
    if (config::config().stop_after_download) {
        // The next start installs from the staging files: they must outlast a power cut.
        if (auto flushed = downloader::flush_staged(manifest::manifest_delta(manifest).files); !flushed) {
            return std::unexpected(report_install_failure(
                Error::with_status(UpdateStatus::FailDownload, std::move(flushed.error())), manifest));
        }
        record_status(UpdateStatus::PendingRestart, &manifest);
        return CycleEnd::StagedForRestart;
    }
    if (auto installed = install_manifest(manifest, mode); !installed) {
        return std::unexpected(report_install_failure(installed.error(), manifest));
    }
    return CycleEnd::Done;
}

Result<CycleEnd> refuse_downgrade() {
    record_status(UpdateStatus::BlockedDowngrade, nullptr);
    return fail("invalid release - downgrades not allowed");
}

}  // namespace

Error report_install_failure(const Error& error, manifest::Manifest& manifest) {
    QOR_ERROR(kTarget, "error {}", error.report());
    const UpdateStatus status = error.status().value_or(UpdateStatus::FailUnknown);
    record_status(status, &manifest);
    return Error(fmt::format("Failed to install manifest files: {}", to_string(status)));
}

// The manifest files are loaded and verified again at each step that needs
// them, and each load logs its signature lines (and a loaded manifest may be
// saved again when it is disposed of), so these loads are part of what the
// agent visibly does and none of them is shared. In a cycle that installs a
// release from the device API, in this order:
//   1. manifest.tentative: a deferred install or a release waiting for a restart;
//   2. manifest.current: the installed version sent with the manifest request
//      (not with `manifest_url`);
//   3. manifest.current, then manifest.tentative: the version rules;
//   4. manifest.current: what the release changes (`manifest_delta`);
//   5. manifest.current: the versions of the Started report;
//   6. manifest.current: the delta again, in `install_manifest` (with
//      `stop_after_download`, before PendingRestart instead);
//   7. manifest.current: the versions of the final report (Pass,
//      PendingReboot, PendingRestart or the failure).
// The offered manifest itself is parsed and verified once.
Result<CycleEnd> run_update_cycle(const bootloader::BootloaderMode* mode) {
    if (platform::exists(platform::join(config::config().persistent_directory, kInhibitMarker))) {
        QOR_WARN(kTarget, "Update is inhibited");
        record_status(UpdateStatus::Inhibited, nullptr);
        return CycleEnd::Done;
    }
    const Tentative tentative = check_tentative(mode);
    if (tentative.deferred) {
        if (!*tentative.deferred) {
            return std::unexpected(tentative.deferred->error());
        }
        return CycleEnd::Done;
    }
    auto text = obtain_manifest_text();
    if (!text) {
        return std::unexpected(blocked_invalid(text.error()));
    }
    if (!*text) {
        QOR_WARN(kTarget, "No update available");
        return CycleEnd::Done;
    }
    auto manifest = manifest::read_manifest(**text);
    if (!manifest) {
        return std::unexpected(blocked_invalid(manifest.error()));
    }
    QOR_INFO(kTarget, "{}", manifest::to_pretty_string(manifest->info()));
    // Installed already; installing it again would move the new files over
    // their backups. The next start of the agent runs its post-reboot command.
    if (tentative.awaiting_restart == manifest->info().version) {
        QOR_WARN(kTarget, "release {} is installed and waits for a restart of the device or of the agent",
                 manifest->info().version);
        return CycleEnd::Done;
    }
    switch (versioning::check_version(*manifest)) {
    case versioning::Decision::NothingToDo:
        return CycleEnd::Done;
    case versioning::Decision::Downgrade:
        return refuse_downgrade();
    case versioning::Decision::Install:
        break;
    }
    return update_to(*manifest, mode);
}

}  // namespace qor::agent
