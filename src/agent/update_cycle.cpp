#include "agent/update_cycle.hpp"

#include <fmt/format.h>

#include <optional>

#include "agent/hints.hpp"
#include "agent/install_manifest.hpp"
#include "agent/write_image.hpp"
#include "backend/fetch_manifest.hpp"
#include "config/config.hpp"
#include "core/location.hpp"
#include "core/log.hpp"
#include "core/progress.hpp"
#include "downloader/downloader.hpp"
#include "downloader/resume.hpp"
#include "manifest/read.hpp"
#include "net/http.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/terminal.hpp"
#include "versioning/version.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor";
constexpr const char* kInhibitMarker = "MORVANE_INHIBIT_UPDATE";

// The manifest text, or nullopt when the device API has nothing new.
using ManifestText = std::optional<std::string>;

Result<std::string> read_manifest_location(const Context& ctx, const std::string& manifest_url) {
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
    request.headers.push_back(ctx.device_api.authorization());
    request.max_body = net::kMaxTextBody;
    auto response = ctx.device_api.agent().send(request);
    if (!response) {
        return std::unexpected(response.error().to_error());
    }
    return net::read_text(*response);
}

Result<ManifestText> obtain_manifest_text(const Context& ctx) {
    const config::Config& cfg = ctx.config;
    if (cfg.manifest_url) {
        auto text = read_manifest_location(ctx, *cfg.manifest_url);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        return ManifestText(std::move(*text));
    }
    return backend::fetch_manifest(ctx.device_api, versioning::installed_version(cfg),
                                   cfg.backup_manifest_url, ctx.fail_manifest_fetch);
}

Error blocked_invalid(const Context& ctx, const Error& cause) {
    QOR_DEBUG(kTarget, "manifest from {} refused: {}", ctx.config.manifest_url.value_or("the device API"),
              cause.report());
    ctx.store.report(UpdateStatus::BlockedInvalid, &cause);
    explain_local_manifest_refusal(ctx.config, cause);
    return Error(
        "can't fetch latest manifest - check network connectivity, or if device_enrollment_token is correct "
        "-- " +
        cause.message());
}

// Logs `error`, records its status (FailUnknown when none) for `manifest`
// and returns "Failed to install manifest files: {status}".
Error report_install_failure(const Context& ctx, const Error& error, manifest::Manifest& manifest) {
    QOR_ERROR(kTarget, "error {}", error.report());
    const UpdateStatus status = error.status().value_or(UpdateStatus::FailUnknown);
    if (auto recorded = ctx.store.record(status, manifest, &error); !recorded) {
        return std::move(recorded.error());
    }
    // Only a failed download is tried again; any other failure ends the
    // release and what its downloads kept for resuming.
    if (status != UpdateStatus::FailDownload) {
        downloader::discard_resume(manifest.info().files);
    }
    return Error(fmt::format("Failed to install manifest files: {}", to_string(status)));
}

// An install that failed records its status; one whose final status could
// not be saved has nothing more to record.
Error install_failure(const Context& ctx, const InstallFailure& failure, manifest::Manifest& manifest) {
    if (failure.unsaved) {
        return failure.error;
    }
    return report_install_failure(ctx, failure.error, manifest);
}

// What the tentative manifest says before a cycle fetches anything.
struct Tentative {
    // The deferred install ran; this is its result.
    std::optional<Result<void>> deferred;
    // A release installed and waiting for the restart that confirms it.
    std::optional<std::uint32_t> awaiting_restart;
};

Result<void> install_deferred(const Context& ctx, manifest::Manifest& tentative,
                              const bootloader::BootloaderMode* mode) {
    auto installed = install_manifest(ctx, tentative, mode);
    if (!installed) {
        return std::unexpected(install_failure(ctx, installed.error(), tentative));
    }
    return {};
}

Tentative check_tentative(const Context& ctx, const bootloader::BootloaderMode* mode) {
    auto tentative = manifest::load_manifest_file(ctx.config, manifest::ManifestFile::Tentative);
    if (!tentative) {
        return {};
    }
    if (tentative->info().status == UpdateStatus::PendingRestart) {
        return {install_deferred(ctx, *tentative, mode), std::nullopt};
    }
    if (tentative->info().status == UpdateStatus::PendingReboot) {
        return {std::nullopt, tentative->info().version};
    }
    manifest::write_back(*tentative);
    return {};
}

// On a terminal the download shows a progress line, ended before the log
// lines that follow; anywhere else nothing is added to the output.
Result<void> fetch_entry(const Context& ctx, const manifest::FileEntry& entry,
                         downloader::Pipeline& pipeline) {
    if (!platform::stderr_is_terminal()) {
        return downloader::fetch_file(entry, ctx.device_api, pipeline);
    }
    progress::ProgressLine line(entry.name, platform::stderr_columns());
    return downloader::fetch_file(
        entry, ctx.device_api, pipeline,
        [&line](std::uint64_t done, std::uint64_t total) { line.update(done, total); });
}

// Runs the pre-install command, then downloads every changed file (and the
// partition image) to its staging place.
Result<void> pre_install_and_download(const Context& ctx, manifest::Manifest& manifest,
                                      const manifest::ManifestDelta& delta,
                                      const bootloader::BootloaderMode* mode) {
    if (auto pre = platform::run_script(manifest.info().pre_install); !pre) {
        return std::unexpected(Error::with_status(UpdateStatus::FailPreInstall, std::move(pre.error())));
    }
    if (auto room = downloader::check_room(delta.files); !room) {
        return std::unexpected(Error::with_status(UpdateStatus::FailDownload, std::move(room.error())));
    }
    downloader::Pipeline pipeline;
    for (const manifest::FileEntry& entry : delta.files) {
        auto fetched = fetch_entry(ctx, entry, pipeline);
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
        // A rootfs entry gets this far only with a mode.
        if (auto written = write_image(ctx, manifest, *delta.rootfs, *mode, pipeline); !written) {
            return written;
        }
        if (auto post = platform::run_script(delta.rootfs->post_install); !post) {
            return std::unexpected(Error::with_status(
                UpdateStatus::FailInstall,
                Error::with_status(UpdateStatus::FailPostInstall, std::move(post.error()))));
        }
    }
    return {};
}

// A download the stop request cut short is no failed release: its resume
// data stay for the next start.
bool stopped_download(const Context& ctx, const Error& error) {
    if (!ctx.pauses.stop_requested() || error.status() != UpdateStatus::FailDownload) {
        return false;
    }
    QOR_INFO(kTarget, "download stopped: {}", error.report());
    return true;
}

// Takes a verified manifest that the version rules accepted from the delta to
// an installed release: refuse a partition without a bootloader, download,
// stop there when asked to, otherwise install.
Result<CycleEnd> update_to(const Context& ctx, manifest::Manifest& manifest,
                           const bootloader::BootloaderMode* mode) {
    const manifest::ManifestInfo& info = manifest.info();
    if (!info.files.empty() || info.rootfs) {
        const manifest::ManifestDelta delta = manifest::manifest_delta(ctx.config, manifest);
        if (delta.files.empty() && !delta.rootfs) {
            QOR_INFO(kTarget, "identical manifest detected");
        } else {
            if (delta.rootfs && mode == nullptr) {
                return std::unexpected(report_install_failure(
                    ctx,
                    Error("refusing manifest install, rootfs specified, but no bootloader set to handle it"),
                    manifest));
            }
            // Unsaved, Started is no promise to go on: nothing else happens.
            if (auto started = ctx.store.record(UpdateStatus::Started, manifest); !started) {
                return std::unexpected(std::move(started.error()));
            }
            if (auto ready = pre_install_and_download(ctx, manifest, delta, mode); !ready) {
                if (stopped_download(ctx, ready.error())) {
                    return CycleEnd::Stopped;
                }
                return std::unexpected(report_install_failure(ctx, ready.error(), manifest));
            }
        }
    }
    if (ctx.config.stop_after_download) {
        // The next start installs from the staging files: they must outlast a power cut.
        const manifest::ManifestDelta staged = manifest::manifest_delta(ctx.config, manifest);
        if (auto flushed = downloader::flush_staged(staged.files); !flushed) {
            return std::unexpected(report_install_failure(
                ctx, Error::with_status(UpdateStatus::FailDownload, std::move(flushed.error())), manifest));
        }
        if (auto recorded = ctx.store.stage(manifest, staged.files); !recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
        return CycleEnd::StagedForRestart;
    }
    if (auto installed = install_manifest(ctx, manifest, mode); !installed) {
        return std::unexpected(install_failure(ctx, installed.error(), manifest));
    }
    return CycleEnd::Done;
}

Result<CycleEnd> refuse_downgrade(const Context& ctx) {
    Error refused("invalid release - downgrades not allowed");
    ctx.store.report(UpdateStatus::BlockedDowngrade, &refused);
    return std::unexpected(std::move(refused));
}

}  // namespace

// The manifest files are loaded and verified again at each step that needs
// them, and each load logs its signature lines, so these loads are part of
// what the agent visibly does and none of them is shared. In a cycle that installs a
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
Result<CycleEnd> run_update_cycle(const Context& ctx, const bootloader::BootloaderMode* mode) {
    if (platform::exists(platform::join(ctx.config.persistent_directory, kInhibitMarker))) {
        QOR_WARN(kTarget, "Update is inhibited");
        ctx.store.report(UpdateStatus::Inhibited);
        return CycleEnd::Done;
    }
    // A status a full disk kept from being saved comes first; until it is,
    // nothing else is installed.
    if (auto finished = ctx.store.finish_pending(); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    if (ctx.store.phase() == transaction::Phase::Returning) {
        QOR_WARN(kTarget, "the device waits for a restart into its previous part");
        return CycleEnd::Done;
    }
    const Tentative tentative = check_tentative(ctx, mode);
    if (tentative.deferred) {
        if (!*tentative.deferred) {
            return std::unexpected(tentative.deferred->error());
        }
        return CycleEnd::Done;
    }
    // One release at a time: the one waiting is confirmed or undone by the
    // next start, and nothing is installed over it before.
    if (tentative.awaiting_restart) {
        QOR_WARN(kTarget, "release {} is installed and waits for a restart of the device or of the agent",
                 *tentative.awaiting_restart);
        return CycleEnd::Done;
    }
    auto text = obtain_manifest_text(ctx);
    if (!text && ctx.pauses.stop_requested()) {
        return CycleEnd::Stopped;
    }
    if (!text) {
        return std::unexpected(blocked_invalid(ctx, text.error()));
    }
    std::optional<std::string>& body = *text;
    if (!body) {
        QOR_WARN(kTarget, "No update available");
        return CycleEnd::Done;
    }
    auto manifest = manifest::read_manifest(ctx.config, *body);
    // The text can be most of 10 MiB: it is not kept through the install.
    body.reset();
    if (!manifest) {
        return std::unexpected(blocked_invalid(ctx, manifest.error()));
    }
    QOR_INFO(kTarget, "{}", manifest::to_pretty_string(manifest->info()));
    switch (versioning::check_version(ctx.config, *manifest)) {
    case versioning::Decision::NothingToDo:
        return CycleEnd::Done;
    case versioning::Decision::Downgrade:
        return refuse_downgrade(ctx);
    case versioning::Decision::Install:
        break;
    }
    return update_to(ctx, *manifest, mode);
}

}  // namespace qor::agent
