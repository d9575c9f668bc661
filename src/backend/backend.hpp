// Where the device API is and how a POST to one of its endpoints is built.
#pragma once

#include <string>
#include <string_view>

#include "net/http.hpp"

namespace qor::backend {

inline constexpr std::string_view kTarget = "qor::backend";

// "MORVANE_BACKEND_DEVICE" verbatim when set and valid UTF-8, otherwise the
// build's default device API base. Read anew on every call; never fails.
[[nodiscard]] std::string backend_base_url();

// A POST ready to send: the caller sets `request.body`, then calls send().
struct BackendPost {
    net::HttpAgent agent;
    net::Request request;

    [[nodiscard]] net::HttpResult<net::Response> send() const { return agent.send(request); }
};

// The endpoint URL is the base URL immediately followed by `path`. Headers,
// in order: "Content-Type" form-urlencoded, then in enrolment mode
// "Morvane-Device-Enrollment-Token", otherwise "Authorization" (bearer token)
// and "Morvane-Device-ID" of the published state (which must exist).
[[nodiscard]] BackendPost backend_post(std::string_view path, const std::string& token, bool enrollment);

}  // namespace qor::backend
