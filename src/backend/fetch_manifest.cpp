/*
 * Asks the device API for the newest manifest and turns to the backup location only if that
 * exchange fails. Both go through the same exchange function, which has three outcomes: a text,
 * nothing new, or a failure. A failure carries a plain error for the caller and a more detailed
 * text for the log. When the backup is used, its result alone is returned, so the first failure is
 * logged before it is dropped.
 */
#include "backend/fetch_manifest.hpp"

#include <fmt/format.h>

#include <string_view>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "net/http.hpp"

namespace qor::backend {
namespace {

// A failed exchange with the HTTP client's details kept for the log line.
struct Failure {
    Error error;
    std::string debug;
};

using Outcome = std::expected<std::optional<std::string>, Failure>;

std::unexpected<Failure> failure(std::string message) {
    // Copied first, because the message is moved into the error on the next line.
    std::string debug = message;
    return std::unexpected(Failure{Error(std::move(message)), std::move(debug)});
}

std::unexpected<Failure> failure(std::string message, Error cause, std::string cause_debug) {
    std::string debug = fmt::format("{}: {}", message, cause_debug);
    return std::unexpected(Failure{Error(std::move(message), std::move(cause)), std::move(debug)});
}

Outcome exchange(const net::DeviceApi& api, const std::string& url, std::string_view label,
                 std::uint32_t installed_version) {
    const std::string failed = fmt::format("error fetching latest manifest from {}", label);
    net::Request request;
    request.url = url;
    // Must yield at least one header, with "Authorization" first, since the insertion below goes
    // to the second place.
    request.headers = api.device_headers();
    // The manifest request's headers come in a fixed order: "Authorization",
    // this one, then "Morvane-Device-ID".
    request.headers.insert(request.headers.begin() + 1,
                           {"Morvane-Current-Manifest", std::to_string(installed_version)});
    request.max_body = net::kMaxTextBody;
    auto reply = api.agent().send(request);
    if (!reply) {
        return failure(failed, reply.error().to_error(), reply.error().debug());
    }
    // A success without a value. It therefore does not lead to the backup location being asked.
    if (reply->status == 204) {
        QOR_INFO(kTarget, "No new manifest available");
        return std::nullopt;
    }
    if (reply->status != 200) {
        return failure(fmt::format("{}, status: {}", failed, reply->status));
    }
    auto text = net::read_text(*reply);
    if (!text) {
        // Taken before the error is moved away as the cause.
        std::string debug = text.error().message();
        return failure(failed, std::move(text.error()), std::move(debug));
    }
    QOR_INFO(kTarget, "fetched and decoded a manifest from {}", label);
    return std::move(*text);
}

Result<std::optional<std::string>> to_result(Outcome outcome) {
    if (!outcome) {
        return std::unexpected(std::move(outcome.error().error));
    }
    return std::move(*outcome);
}

}  // namespace

Result<std::optional<std::string>> fetch_manifest(const net::DeviceApi& api, std::uint32_t installed_version,
                                                  const std::optional<std::string>& backup_url,
                                                  bool fail_device_api) {
    // The forced failure looks like a real one to the code below, so it leads to the backup
    // location as well.
    Outcome primary = fail_device_api ? Outcome(failure("error fetching latest manifest from morvane"))
                                      : exchange(api, api.endpoint("manifest"), "morvane", installed_version);
    // Without a backup URL the first outcome is final, whether good or bad.
    if (primary || !backup_url) {
        return to_result(std::move(primary));
    }
    QOR_ERROR(kTarget, "Err({})", primary.error().debug);
    return to_result(exchange(api, *backup_url, "user provided domain", installed_version));
}

}  // namespace qor::backend
