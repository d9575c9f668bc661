// Enrolment and identity: a new device presents its enrolment token and name,
// receives its id and token, then fetches its certificate and key. Both run
// on the main thread at start-up, before anything else uses the device API.
#pragma once

#include <chrono>
#include <string>

#include "config/persist.hpp"
#include "core/error.hpp"
#include "core/pause.hpp"
#include "net/device_api.hpp"

namespace qor::backend {

inline constexpr std::chrono::milliseconds kEnrollPause{5000};

struct EnrollmentResponse {
    std::string device_id;
    std::string device_token;
};

struct Identity {
    std::string device_certificate_pem;  // both empty when no identity was obtained
    std::string device_private_key_pem;
};

// Posts to "enroll" until the device API accepts, pausing kEnrollPause after
// each failed attempt; gives up only on a stop request ("device enrollment
// stopped").
[[nodiscard]] Result<EnrollmentResponse> enroll_device(const net::DeviceApi& api,
                                                       const std::string& enrollment_token,
                                                       const std::string& name, const Pauses& pauses);

// At most three GETs of "identity" with the credentials of `api`, each
// failure followed by kEnrollPause; two empty strings when all three fail or
// a stop is requested. Never fails.
[[nodiscard]] Identity fetch_identity(const net::DeviceApi& api, const Pauses& pauses);

// Both exchanges, for `config::init_state`. Error: enrolment was stopped.
[[nodiscard]] Result<config::Enrollment> enroll(const net::DeviceApi& api,
                                                const std::string& enrollment_token, const std::string& name,
                                                const Pauses& pauses);

}  // namespace qor::backend
