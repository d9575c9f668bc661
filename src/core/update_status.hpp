// The fifteen update statuses; shared by errors, manifests and reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor {

enum class UpdateStatus : std::uint8_t {
    None = 0,
    PendingReboot = 1,
    PendingRestart = 2,
    Started = 3,
    FailUnknown = 4,
    FailDownload = 5,
    FailInstall = 6,
    FailReboot = 7,
    Pass = 8,
    FailPreInstall = 9,
    FailPostInstall = 10,
    FailStage = 11,
    BlockedDowngrade = 12,
    BlockedInvalid = 13,
    Inhibited = 14,
};

// The name used in manifest JSON and in every message.
[[nodiscard]] std::string_view to_string(UpdateStatus status);

// Exact (case-sensitive) lookup of a JSON name.
[[nodiscard]] std::optional<UpdateStatus> update_status_from_name(std::string_view name);

}  // namespace qor
