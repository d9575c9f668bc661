/*
 * Carries one status change through in a fixed order: log it, record it in the manifest if there
 * is one, collect the versions, then report the event.
 */
#include "backend/status.hpp"

#include "backend/backend.hpp"
#include "backend/report.hpp"
#include "core/log.hpp"
#include "manifest/manifest.hpp"
#include "manifest/read.hpp"

namespace qor::backend {

void set_update_status(UpdateStatus status, manifest::Manifest* manifest) {
    QOR_ERROR(kTarget, "setting update status to {}", to_string(status));
    if (manifest != nullptr) {
        manifest::record_status(status, *manifest);
    }
    EventVersions versions;
    // Read after recording, so a Pass report names the new release as installed.
    if (auto current = manifest::load_manifest_file(manifest::ManifestFile::Current)) {
        // If the current manifest can't be loaded, the original version stays 0 and the report
        // still goes out.
        versions.original_version = current->info().version;
        versions.original_id = current->info().id;
    }
    if (manifest != nullptr) {
        versions.update_version = manifest->info().version;
        versions.update_id = manifest->info().id;
    }
    const auto event = event_name(status);
    // A status without an event, such as None, has still been logged and recorded above.
    if (!event) {
        return;
    }
    (void)report_request(config::QueuedRequest{"update_events", update_event_body(*event, versions)});
}

}  // namespace qor::backend
