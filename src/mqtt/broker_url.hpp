// The broker address the MQTT client connects to, read from the broker URL:
// scheme, host, port and the client id carried by the "client_id" query
// parameter. The transport is TLS whatever the scheme says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace qor::mqtt {

struct BrokerAddress {
    std::string scheme;
    std::string host;  // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string client_id;
};

// Schemes "mqtts"/"ssl" (default port 8883) and "mqtt"/"tcp" (1883). Errors:
// the URL parser's message, "unsupported scheme `x`", "missing host",
// "missing client_id", "unknown option `x`".
[[nodiscard]] Result<BrokerAddress> parse_broker_url(std::string_view text);

}  // namespace qor::mqtt
