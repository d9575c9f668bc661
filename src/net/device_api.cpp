/*
 * Builds HTTP agents and authentication headers from the settings held by one DeviceApi object.
 * Each agent receives the current time-out, stop token and pool, and the pool stays null unless
 * with_pool set one.
 */
#include "net/device_api.hpp"

namespace qor::net {

HttpAgent DeviceApi::agent() const {
    AgentSettings settings;
    settings.io_timeout = io_timeout_;
    settings.stop = stop_;
    settings.pool = pool_;
    return HttpAgent(settings);
}

Header DeviceApi::authorization() const {
    return {"Authorization", "Bearer " + credentials_.device_token};
}

std::vector<Header> DeviceApi::device_headers() const {
    return {authorization(), {"Morvane-Device-ID", credentials_.device_id}};
}

Header DeviceApi::enrollment_header(std::string_view enrollment_token) {
    return {"Morvane-Device-Enrollment-Token", std::string(enrollment_token)};
}

}  // namespace qor::net
