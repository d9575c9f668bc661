/*
 * Splits a broker URL into scheme, host, port and client id, refusing it at the first part that
 * does not fit. The scheme is checked before the host, and the query comes last.
 */
#include "mqtt/broker_url.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/text.hpp"
#include "core/url.hpp"

namespace qor::mqtt {
namespace {

// Also serves as the list of supported schemes: an unlisted one is refused even when the URL names
// a port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "mqtts" || scheme == "ssl") {
        return 8883;
    }
    if (scheme == "mqtt" || scheme == "tcp") {
        return 1883;
    }
    return std::nullopt;
}

// The client id is the only option the URL may carry: anything else would
// be silently overridden by the agent's own settings.
Result<std::string> client_id_from_query(std::string_view query) {
    std::optional<std::string> client_id;
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        // Splits before decoding, so an encoded "&" or "=" stays part of the value.
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) {
            continue;
        }
        const std::size_t eq = pair.find('=');
        const std::string name = percent_decode(pair.substr(0, eq), true);
        const std::string value =
            eq == std::string_view::npos ? std::string{} : percent_decode(pair.substr(eq + 1), true);
        if (name != "client_id") {
            return fail(fmt::format("unknown option `{}`", name));
        }
        // The last one wins: "client_id=a&client_id=b" gives "b", and "client_id=a&client_id="
        // ends as missing.
        client_id = value;
    }
    if (!client_id || client_id->empty()) {
        return fail("missing client_id");
    }
    return *client_id;
}

}  // namespace

Result<BrokerAddress> parse_broker_url(std::string_view text) {
    auto url = url::parse(text);
    if (!url) {
        return fail(url.error().message);
    }
    const auto port = default_port(url->scheme);
    if (!port) {
        return fail(fmt::format("unsupported scheme `{}`", url->scheme));
    }
    std::string host = url->host;
    // Strips the brackets of an IPv6 literal, "[::1]" to "::1"; "[]" becomes empty and is refused
    // below.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        return fail("missing host");
    }
    auto client_id = client_id_from_query(url->query.value_or(""));
    if (!client_id) {
        return std::unexpected(std::move(client_id.error()));
    }
    return BrokerAddress{url->scheme, std::move(host), url->port.value_or(*port), std::move(*client_id)};
}

}  // namespace qor::mqtt
