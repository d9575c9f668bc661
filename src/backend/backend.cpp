#include "backend/backend.hpp"

#include <cstdlib>

#include "config/persist.hpp"
#include "core/text.hpp"

namespace qor::backend {

std::string backend_base_url() {
    if (const char* value = std::getenv("MORVANE_BACKEND_DEVICE"); value != nullptr && is_utf8(value)) {
        return value;
    }
    return QOR_DEFAULT_BACKEND_URL;
}

BackendPost backend_post(std::string_view path, const std::string& token, bool enrollment) {
    net::Request request;
    request.method = "POST";
    request.url = backend_base_url() + std::string(path);
    // Only enrolment reads its reply; it says so itself.
    request.body_unused = true;
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    if (enrollment) {
        request.headers.push_back({"Morvane-Device-Enrollment-Token", token});
    } else {
        request.headers.push_back({"Authorization", "Bearer " + token});
        request.headers.push_back({"Morvane-Device-ID", config::state().device_id});
    }
    return BackendPost{net::http_agent(), std::move(request)};
}

}  // namespace qor::backend
