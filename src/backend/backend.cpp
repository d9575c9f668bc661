/*
 * Settles where requests go and builds POSTs for them: two functions read the environment, the
 * third assembles a request that the caller completes with a body and sends.
 */
#include "backend/backend.hpp"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "core/text.hpp"

namespace qor::backend {

std::string backend_base_url() {
    // A value that is not valid UTF-8 counts as unset, so the build's default is used.
    if (const char* value = std::getenv("MORVANE_BACKEND_DEVICE"); value != nullptr && is_utf8(value)) {
        return value;
    }
    return QOR_DEFAULT_BACKEND_URL;
}

bool manifest_fetch_failure_requested() {
    const char* value = std::getenv("MORVANE_TESTING");
    return value != nullptr && std::string_view(value) == "fail_manifest_fetch";
}

BackendPost backend_post(const net::DeviceApi& api, std::string_view path,
                         std::optional<std::string_view> enrollment_token) {
    net::Request request;
    request.method = "POST";
    request.url = api.endpoint(path);
    // Only enrolment reads its reply; it says so itself.
    request.body_unused = true;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    // Either the enrolment token or the device headers go in, not both: a device that is enrolling
    // has no credentials yet.
    if (enrollment_token) {
        request.headers.push_back(net::DeviceApi::enrollment_header(*enrollment_token));
    } else {
        std::ranges::move(api.device_headers(), std::back_inserter(request.headers));
    }
    return BackendPost{api.agent(), std::move(request)};
}

}  // namespace qor::backend
