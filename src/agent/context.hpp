// What `main` builds once and hands to the start-up sequence and to every
// update cycle: the configuration, the persistent state, the device-API
// client, the reporter and the release store. All of them live until the
// process ends.
#pragma once

#include "backend/report.hpp"
#include "config/config.hpp"
#include "config/persist.hpp"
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
    // "MORVANE_TESTING" asks for the device-API manifest fetch to fail.
    bool fail_manifest_fetch = false;
};

}  // namespace qor::agent
