// The device API as this device sees it: where it is, how long an exchange
// may stall, and the credentials a device-token request presents. Every
// request to the device API, and every download that presents the device
// token, takes its agent and its authorization headers from here, and with
// it the connection pool of the thread that asks (see with_pool).
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace qor::net {

struct Credentials {
    std::string device_id;
    std::string device_token;
};

class DeviceApi {
public:
    // `stop`: once requested, every exchange ends (HttpAgent).
    DeviceApi(std::string base_url, std::chrono::seconds io_timeout, Credentials credentials = {},
              std::stop_token stop = {})
        : base_url_(std::move(base_url)),
          io_timeout_(io_timeout),
          credentials_(std::move(credentials)),
          stop_(std::move(stop)) {}

    // The same device API presenting other credentials (enrolment fetches the
    // identity with the ones it has just received).
    [[nodiscard]] DeviceApi with_credentials(Credentials credentials) const {
        DeviceApi api = *this;
        api.credentials_ = std::move(credentials);
        return api;
    }
    // The same device API, its exchanges ended by `stop` instead (a thread
    // that its owner stops).
    [[nodiscard]] DeviceApi with_stop(std::stop_token stop) const {
        DeviceApi api = *this;
        api.stop_ = std::move(stop);
        return api;
    }
    // The same device API, its agents keeping connections in `pool`, which
    // must outlive them; only on the thread that made the pool (a thread of
    // its own makes its own pool).
    [[nodiscard]] DeviceApi with_pool(ConnectionPool& pool) const {
        DeviceApi api = *this;
        api.pool_ = &pool;
        return api;
    }

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    [[nodiscard]] const Credentials& credentials() const { return credentials_; }
    // The base URL immediately followed by `path`; nothing is inserted.
    [[nodiscard]] std::string endpoint(std::string_view path) const { return base_url_ + std::string(path); }
    // A new agent with the configured read/write time-out and the pool.
    [[nodiscard]] HttpAgent agent() const;

    // "Authorization": "Bearer {device_token}".
    [[nodiscard]] Header authorization() const;
    // "Authorization", then "Morvane-Device-ID".
    [[nodiscard]] std::vector<Header> device_headers() const;
    // "Morvane-Device-Enrollment-Token".
    [[nodiscard]] static Header enrollment_header(std::string_view enrollment_token);

private:
    std::string base_url_;
    std::chrono::seconds io_timeout_;
    Credentials credentials_;
    std::stop_token stop_;
    ConnectionPool* pool_ = nullptr;
};

}  // namespace qor::net
