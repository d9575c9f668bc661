// The metadata upload at start-up: the file named by `metadata_path` goes to
// the device API endpoint "metadata" as a multipart form with one part
// "file", streamed with chunked transfer encoding. Retries every second until
// the device API takes it (below 400) or refuses it for good (400, 401); a
// one-shot run gives up after a few attempts within its time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/pause.hpp"
#include "net/device_api.hpp"

namespace qor::backend {

inline constexpr std::chrono::milliseconds kMetadataRetryPause{1000};
// A one-shot run tries at most this often.
inline constexpr int kOneShotMetadataAttempts = 3;

// Uploads `metadata_path` (nothing when unset or missing), pausing
// kMetadataRetryPause between attempts. Returns when the upload is done or
// impossible, or once a stop is requested. Without a `budget` it may wait
// indefinitely; with one (a one-shot run) no attempt starts once the budget
// has passed, there are at most kOneShotMetadataAttempts, and giving up is
// logged at warn level.
void upload_metadata(const net::DeviceApi& api, const std::optional<std::string>& metadata_path,
                     const Pauses& pauses, std::optional<std::chrono::milliseconds> budget = std::nullopt);

// 16 characters drawn uniformly from A-Z, a-z, 0-9.
[[nodiscard]] std::string make_boundary();

}  // namespace qor::backend
