// The persistent state ("state.json"): credentials, the report queue and the
// last booted part. Built once by `init_state` and handed down from `main`.
// Saves are atomic (temporary file + rename, mode 0600) and never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qor::config {

struct QueuedRequest {
    std::string path;
    std::string body;  // bytes
    // In memory only, never written to "state.json": which thread is
    // sending this entry right now, so two threads never send it at once
    // and each removes exactly the entry it delivered.
    std::uint64_t serial = 0;
    bool in_flight = false;
};

struct Persist {
    mutable std::mutex nw_reqs_lock;
    std::vector<QueuedRequest> nw_reqs;  // guarded by nw_reqs_lock
    std::string device_id;
    std::string device_token;
    mutable std::mutex last_booted_part_lock;
    std::string last_booted_part;  // guarded by last_booted_part_lock
    std::string device_certificate_pem;
    std::string device_private_key_pem;
    // Where `save_state` writes; not part of the file.
    std::string file_path;
};

// Reads "state.json" text; any problem gives an error (treated as absent).
[[nodiscard]] Result<void> parse_state_json(std::string_view text, Persist& out);
// The compact file text in the fixed key order.
[[nodiscard]] Result<std::string> serialize_state(const Persist& persist);
// Writes the state to its `file_path`.
[[nodiscard]] Result<void> save_state(const Persist& persist);

// Sets `last_booted_part` and saves the state when it changed.
[[nodiscard]] Result<void> set_last_booted_part(Persist& persist, std::string_view part);

// What enrolment hands to `init_state`: credentials from the enrolment
// exchange, certificate and key from the identity exchange (empty when it
// could not be fetched). Enrolment itself lives in the backend.
struct Enrollment {
    std::string device_id;
    std::string device_token;
    std::string device_certificate_pem;
    std::string device_private_key_pem;
};
using EnrollFn = std::function<Enrollment(const std::string& enrollment_token, const std::string& name)>;

struct Config;

// mkdir -p of the persistent directory; "can't create persistent directory,
// check permissions" with the path and the OS error as cause.
[[nodiscard]] Result<void> create_persistent_directory(const Config& config);

// Creates the directory, reads or builds the state (calling `enroll` when
// there are no credentials and an enrolment token is configured) and saves
// it to "state.json" in the persistent directory.
[[nodiscard]] Result<std::unique_ptr<Persist>> init_state(const Config& config, const EnrollFn& enroll);

}  // namespace qor::config
