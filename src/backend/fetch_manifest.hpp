// The manifest exchange of each update cycle: the device API first, then the
// configured backup location when the device API fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace qor::backend {

// The manifest text (200), nullopt when there is nothing new (204), or
// "error fetching latest manifest from {label}" (with the HTTP or read error
// as cause), or "... from {label}, status: {code}" for any other status
// below 400. "MORVANE_TESTING"="fail_manifest_fetch" fails the device API
// exchange without contacting it.
[[nodiscard]] Result<std::optional<std::string>> fetch_manifest(std::uint32_t installed_version,
                                                                const std::string& device_token,
                                                                const std::string& device_id,
                                                                const std::optional<std::string>& backup_url);

}  // namespace qor::backend
