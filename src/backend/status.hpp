// The single place where an update's status changes: logs, records and
// saves the manifest, then reports the event (sent now or queued).
#pragma once

#include "core/update_status.hpp"

namespace qor::manifest {
class Manifest;
}

namespace qor::backend {

// `manifest` may be null (a status without a manifest). Never fails.
void set_update_status(UpdateStatus status, manifest::Manifest* manifest);

}  // namespace qor::backend
