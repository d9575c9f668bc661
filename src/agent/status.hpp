// The one place where a release's status changes. The version rules, the
// fetch and the installer return decisions and errors; the agent's steps
// (cycle, start-up, installation) turn them into a status here.
#pragma once

#include "agent/context.hpp"
#include "core/update_status.hpp"

namespace qor::manifest {
class Manifest;
struct ManifestInfo;
}  // namespace qor::manifest

namespace qor::agent {

// Logs "setting update status to {status}", records it in `manifest` and
// saves that manifest's file, then reports the event (sent now or kept in
// the queue). `manifest` may be null: a status without a release. A failure
// status passes its error, whose top-level message goes into the device's
// history. Never fails.
void record_status(const Context& ctx, UpdateStatus status, manifest::Manifest* manifest,
                   const Error* failure = nullptr);

// Saves a copy of a release that reached Pass into manifest.tentative with
// status Pass, so a finished deferred install or post-reboot command is not
// found pending again by a later cycle or start.
void mark_tentative_passed(const Context& ctx, const manifest::ManifestInfo& passed);

}  // namespace qor::agent
