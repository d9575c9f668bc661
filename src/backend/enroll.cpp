/*
 * Turns an enrolment token into stored credentials in two exchanges, a POST that yields the device
 * id and token, then a GET made with those that yields certificate and key. Each exchange has a
 * function for a single attempt and a loop that logs, pauses and tries again. The loops differ in
 * how they end: enrolment goes on until it succeeds or a stop is requested, while the identity is
 * given up after a few tries and left empty.
 */
#include "backend/enroll.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <thread>
#include <vector>

#include "backend/backend.hpp"
#include "config/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace qor::backend {
namespace {

// The log line for giving up spells this number out, so the two must change together.
constexpr int kIdentityAttempts = 3;

// A reply record whose members are all strings, in the order of `fields`.
Result<std::vector<std::string>> read_strings(std::string_view text, std::string_view name,
                                              std::initializer_list<std::string_view> fields) {
    // The strings come back in the order of `fields`, so callers pick them by position. A missing
    // or non-string member fails the whole reply.
    auto value = json::parse(text);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto reader = json::StructReader::open(*value, name, fields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    std::vector<std::string> out;
    for (const std::string_view field : fields) {
        auto member = reader->required(field);
        if (!member) {
            return std::unexpected(std::move(member.error()));
        }
        auto string = json::as_string(**member);
        if (!string) {
            return std::unexpected(std::move(string.error()));
        }
        out.push_back(std::move(*string));
    }
    return out;
}

Result<EnrollmentResponse> enroll_attempt(const net::DeviceApi& api, const std::string& enrollment_token,
                                          const std::string& name) {
    BackendPost post = backend_post(api, "enroll", enrollment_token);
    post.request.body = url::form_encode({{"label", name}});
    post.request.max_body = net::kMaxTextBody;
    // Undoes the setting from `backend_post`, since this reply carries the credentials.
    post.request.body_unused = false;
    auto reply = post.send();
    if (!reply) {
        return std::unexpected(reply.error().to_error());
    }
    auto text = net::read_text(*reply);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto parsed = read_strings(*text, "EnrollmentResponse", {"device_id", "device_token"});
    if (!parsed) {
        return fail("can't parse enrollment response");
    }
    // Both values are sent as request headers from now on, so they are checked before anything
    // keeps them. The pairs hold references, so `parsed` must stay untouched until the loop is
    // over.
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string&>{"device_id", (*parsed)[0]},
          {"device_token", (*parsed)[1]}}) {
        if (auto safe = config::check_header_value(key, value); !safe) {
            // The retry line shows only the message, so the key goes into it.
            return fail(fmt::format("invalid enrollment response: {}", safe.error().message()));
        }
    }
    return EnrollmentResponse{std::move((*parsed)[0]), std::move((*parsed)[1])};
}

Result<Identity> identity_attempt(const net::DeviceApi& api) {
    constexpr std::string_view kFailed = "error fetching identity from server";
    net::Request request;
    request.url = api.endpoint("identity");
    request.headers = api.device_headers();
    request.max_body = net::kMaxTextBody;
    auto reply = api.agent().send(request);
    if (!reply) {
        return fail(std::string(kFailed), reply.error().to_error());
    }
    // Other success codes count as failures too: a 204 has no identity to read.
    if (reply->status != 200) {
        return fail(fmt::format("{}, status: {}", kFailed, reply->status));
    }
    auto text = net::read_text(*reply);
    if (!text) {
        return fail(std::string(kFailed), std::move(text.error()));
    }
    QOR_INFO(kTarget, "fetched identity from server");
    auto parsed = read_strings(*text, "IdentityResponse",
                               {"device_id", "device_certificate_pem", "device_private_key_pem"});
    if (!parsed) {
        return fail("can't parse identity response");
    }
    // Positions follow the field list above: 0 is the device id, which must be present but is not
    // passed on, 1 the certificate, 2 the key.
    return Identity{std::move((*parsed)[1]), std::move((*parsed)[2])};
}

}  // namespace

Result<EnrollmentResponse> enroll_device(const net::DeviceApi& api, const std::string& enrollment_token,
                                         const std::string& name, const Pauses& pauses) {
    QOR_ERROR(kTarget, "enrolling new device with server...");
    for (;;) {
        // The attempt comes before the stop check, so credentials the server has just issued are
        // returned even if a stop was requested meanwhile.
        auto attempt = enroll_attempt(api, enrollment_token, name);
        if (attempt) {
            return std::move(*attempt);
        }
        if (pauses.stop_requested()) {
            break;
        }
        QOR_ERROR(kTarget, "can't reach server for device enrollment, will try again in {}. Error: {}",
                  pause_text(kEnrollPause), attempt.error().message());
        // A false return means the pause was cut short by a stop request, which ends the loop like
        // the check above.
        if (!pauses.wait(kEnrollPause)) {
            break;
        }
    }
    return fail("device enrollment stopped");
}

Identity fetch_identity(const net::DeviceApi& api, const Pauses& pauses) {
    QOR_INFO(kTarget, "fetching identity from server...");
    // `attempts` counts failures so far. Requests run at 0, 1 and 2, each failure is followed by a
    // 5 s pause, and at 3 the function gives up, about 15 s of pauses later.
    for (int attempts = 0;; ++attempts) {
        if (attempts == kIdentityAttempts) {
            QOR_ERROR(kTarget, "could not fetch identity from server after 3 attempts");
            return Identity{};
        }
        auto attempt = identity_attempt(api);
        if (attempt) {
            return std::move(*attempt);
        }
        // A stop yields the same empty identity as giving up, so the caller cannot tell the two
        // apart.
        if (pauses.stop_requested()) {
            return Identity{};
        }
        QOR_ERROR(kTarget, "can't reach server for device identity, will try again in {}. Error: {}",
                  pause_text(kEnrollPause), attempt.error().message());
        if (!pauses.wait(kEnrollPause)) {
            return Identity{};
        }
    }
}

Result<config::Enrollment> enroll(const net::DeviceApi& api, const std::string& enrollment_token,
                                  const std::string& name, const Pauses& pauses) {
    Result<EnrollmentResponse> enrolled = enroll_device(api, enrollment_token, name, pauses);
    if (!enrolled) {
        return std::unexpected(enrolled.error());
    }
    // The new credentials are not the state's yet: the identity is fetched with them directly.
    const EnrollmentResponse& response = *enrolled;
    // `with_credentials` supplies the new id and token for this call. An empty identity is no
    // error here: the enrolment is still returned, with empty certificate and key, so the
    // credentials already issued are not lost.
    Identity identity =
        fetch_identity(api.with_credentials({response.device_id, response.device_token}), pauses);
    return config::Enrollment{response.device_id, response.device_token,
                              std::move(identity.device_certificate_pem),
                              std::move(identity.device_private_key_pem)};
}

}  // namespace qor::backend
