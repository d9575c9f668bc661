// The manifest exchange of each update cycle: the device API first, then the
// configured backup location when the device API fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "net/device_api.hpp"

namespace qor::backend {

// The manifest text (200), nullopt when there is nothing new (204), or
// "error fetching latest manifest from {label}" (with the HTTP or read error
// as cause), or "... from {label}, status: {code}" for any other status
// below 400. With `fail_device_api` ("MORVANE_TESTING" set to
// "fail_manifest_fetch") the device API exchange fails without contacting it.
[[nodiscard]] Result<std::optional<std::string>> fetch_manifest(const net::DeviceApi& api,
                                                                std::uint32_t installed_version,
                                                                const std::optional<std::string>& backup_url,
                                                                bool fail_device_api = false);

}  // namespace qor::backend
