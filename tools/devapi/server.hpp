// The device API's routes on a cpp-httplib HTTPS server.
#pragma once

#include <httplib.h>

#include <memory>
#include <optional>
#include <string>

#include "devices.hpp"
#include "journal.hpp"

namespace qor::devapi {

struct ServerSettings {
    std::string releases;
    std::optional<std::string> files;  // absolute and canonical
    std::optional<std::string> enrollment_token;
};

// Registers every route on `server`; `devices` and `journal` must outlive it.
void add_routes(httplib::Server& server, const ServerSettings& settings, Devices& devices, Journal& journal);

}  // namespace qor::devapi
