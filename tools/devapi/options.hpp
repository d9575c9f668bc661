// Command line of qor-devapi.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qor::devapi {

struct Options {
    std::string host = "127.0.0.1";
    int port = 8443;  // 0: any free port, printed at start
    std::string cert;
    std::string key;
    std::string releases;
    std::optional<std::string> files;
    std::optional<std::string> events_log;
    std::optional<std::string> enrollment_token;
    std::optional<std::string> device_token;
    std::optional<std::string> device_cert;
    std::optional<std::string> device_key;
    bool help = false;
};

extern const char* const kUsage;

// A usage error is an Error whose message says what is wrong.
[[nodiscard]] Result<Options> parse_options(const std::vector<std::string>& args);

// "https://HOST:PORT/", with brackets around an IPv6 host.
[[nodiscard]] std::string base_url(const std::string& host, int port);

}  // namespace qor::devapi
