// Enrolment and identity: a new device presents its enrolment token and name,
// receives its id and token, then fetches its certificate and key. Both run
// on the main thread at start-up, before anything else uses the device API.
#pragma once

#include <chrono>
#include <string>

#include "config/persist.hpp"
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

// Posts to "enroll" until the device API accepts, pausing `pause` after each
// failed attempt; never gives up.
[[nodiscard]] EnrollmentResponse enroll_device(const net::DeviceApi& api, const std::string& enrollment_token,
                                               const std::string& name,
                                               std::chrono::milliseconds pause = kEnrollPause);

// At most three GETs of "identity" with the credentials of `api`, each
// failure followed by `pause`; two empty strings when all three fail. Never
// fails.
[[nodiscard]] Identity fetch_identity(const net::DeviceApi& api,
                                      std::chrono::milliseconds pause = kEnrollPause);

// Both exchanges, for `config::init_state`.
[[nodiscard]] config::Enrollment enroll(const net::DeviceApi& api, const std::string& enrollment_token,
                                        const std::string& name);

}  // namespace qor::backend
