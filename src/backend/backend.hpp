// Where the device API is and how a POST to one of its endpoints is built.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/device_api.hpp"
#include "net/http.hpp"

namespace qor::backend {

inline constexpr std::string_view kTarget = "qor::backend";

// "MORVANE_BACKEND_DEVICE" verbatim when set and valid UTF-8, otherwise the
// build's default device API base. Never fails. Read once at start-up by
// `main`, which hands the result down inside a `net::DeviceApi`.
[[nodiscard]] std::string backend_base_url();

// True when "MORVANE_TESTING" asks for the device-API manifest fetch to fail
// ("fail_manifest_fetch"). Read once at start-up by `main`.
[[nodiscard]] bool manifest_fetch_failure_requested();

// A POST ready to send: the caller sets `request.body`, then calls send().
struct BackendPost {
    net::HttpAgent agent;
    net::Request request;

    [[nodiscard]] net::HttpResult<net::Response> send() const { return agent.send(request); }
};

// A POST to the endpoint `path` of `api`. Headers, in order: "Content-Type"
// form-urlencoded, then "Morvane-Device-Enrollment-Token" when an enrolment
// token is given, otherwise the device headers of `api` ("Authorization",
// "Morvane-Device-ID").
[[nodiscard]] BackendPost backend_post(const net::DeviceApi& api, std::string_view path,
                                       std::optional<std::string_view> enrollment_token = std::nullopt);

}  // namespace qor::backend
