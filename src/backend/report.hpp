// Update-event reports and the persistent queue of undelivered requests.
// A report goes to the end of the state's queue (at most 51 entries) and is
// saved before it is sent, so a crash cannot lose it; it leaves the queue once
// the device API has taken it. The reporting thread resends the rest newest
// first. Every change of the queue is followed by a save of the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/persist.hpp"
#include "core/update_status.hpp"
#include "net/http.hpp"

namespace qor::backend {

inline constexpr std::size_t kMaxQueuedRequests = 51;
inline constexpr std::chrono::milliseconds kRetryPause{300000};

// The "event" sent for `status`; nullopt for None (nothing is reported).
[[nodiscard]] std::optional<std::string_view> event_name(UpdateStatus status);

struct EventVersions {
    std::uint32_t original_version = 0;
    std::uint32_t update_version = 0;
    std::string original_id;
    std::string update_id;
};

// The form body "event=...&original_version=...&update_version=...
// &original_id=...&update_id=...".
[[nodiscard]] std::string update_event_body(std::string_view event, const EventVersions& versions);

// Queues and saves the request (unless 51 are queued), sends it now with the
// state's device token and removes it again once delivered. A request that
// found the queue full and fails is dropped. With `disable_reporting` the
// request is dropped and success returned.
net::HttpResult<void> report_request(const config::QueuedRequest& request);

// Body of the reporting thread: resends the newest queued request, at once
// again after a success, after `pause` when the queue is empty or a resend
// failed. A request leaves the queue (and "state.json") only once delivered.
// Runs while `running` returns true (always when empty).
void retry_worker(std::chrono::milliseconds pause = kRetryPause, const std::function<bool()>& running = {});

// Starts `retry_worker` on its own thread, which is never joined. Requires
// the published configuration and state.
void start_reporting_thread();

}  // namespace qor::backend
