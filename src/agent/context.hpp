// What `main` builds once and hands to the start-up sequence and to every
// update cycle: the configuration, the persistent state, the device-API
// client, the reporter, the release store and the agent's pauses, whose
// stop request (SIGTERM, SIGINT) every step looks at. `main` owns all of
// them and outlives the agent.
#pragma once

#include "backend/report.hpp"
#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/pause.hpp"
#include "net/device_api.hpp"
#include "transaction/store.hpp"

namespace qor::agent {

struct Context {
    const config::Config& config;
    config::Persist& state;
    const net::DeviceApi& device_api;
    backend::Reporter& reporter;
    // Every status change and every step that touches installed files.
    transaction::ReleaseStore& store;
    // Every wait, and the agent's stop request.
    const Pauses& pauses;
    // "MORVANE_TESTING" asks for the device-API manifest fetch to fail.
    bool fail_manifest_fetch = false;
};

}  // namespace qor::agent
