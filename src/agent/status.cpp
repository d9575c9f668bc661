/*
 * Carries a status from the log through the manifest and history to an event that pairs the
 * installed release with the one being handled, and separately rewrites the tentative manifest as
 * passed.
 */
#include "agent/status.hpp"

#include "backend/backend.hpp"
#include "backend/report.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "manifest/history.hpp"
#include "manifest/manifest.hpp"
#include "manifest/read.hpp"

namespace qor::agent {

void record_status(const Context& ctx, UpdateStatus status, manifest::Manifest* manifest,
                   const Error* failure) {
    // Logged under the device-API target: the line belongs to the report.
    QOR_ERROR(backend::kTarget, "setting update status to {}", to_string(status));
    if (manifest != nullptr) {
        manifest::record_status(ctx.config, status, *manifest);
    }
    manifest::record_history(ctx.config, status, manifest != nullptr ? &manifest->info() : nullptr, failure);
    backend::EventVersions versions;
    // Read after recording, so a Pass report names the new release as installed.
    if (auto current = manifest::load_manifest_file(ctx.config, manifest::ManifestFile::Current)) {
        // When the current manifest does not load, both original fields keep their defaults and
        // the event is still reported.
        versions.original_version = current->info().version;
        versions.original_id = current->info().id;
    }
    if (manifest != nullptr) {
        versions.update_version = manifest->info().version;
        versions.update_id = manifest->info().id;
    }
    const auto event = backend::event_name(status);
    // A status without an event name ends here, already logged and passed to the history.
    if (!event) {
        return;
    }
    (void)ctx.reporter.report(
        config::QueuedRequest{"update_events", backend::update_event_body(*event, versions)});
}

void mark_tentative_passed(const Context& ctx, const manifest::ManifestInfo& passed) {
    manifest::ManifestInfo done = passed;
    done.path = config::manifest_tentative_path(ctx.config);
    done.status = UpdateStatus::Pass;
    // No save is called: the object's destruction at the end of this scope writes the file, so
    // path and status are set before the move.
    const manifest::Manifest saved_on_disposal(std::move(done));
}

}  // namespace qor::agent
