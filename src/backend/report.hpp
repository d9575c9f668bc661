// Update-event reports and the persistent queue of undelivered requests.
// A report goes to the end of the state's queue (at most 51 entries) and is
// saved before it is sent, so a crash cannot lose it; it leaves the queue once
// the device API has taken it. The reporting thread resends the rest newest
// first. Every change of the queue is followed by a save of the state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "config/persist.hpp"
#include "core/error.hpp"
#include "core/update_status.hpp"
#include "net/device_api.hpp"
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

// Sends update events for one device state and owns the reporting thread
// that resends what could not be delivered. `state` must outlive it.
class Reporter {
public:
    // `disabled`: the configuration's `disable_reporting`.
    Reporter(config::Persist& state, net::DeviceApi api, bool disabled);
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    // Stops the reporting thread and waits for it. The agent ends the
    // process without destroying its reporter, so there the thread runs
    // until the process ends.
    ~Reporter();

    // Queues and saves the request (unless 51 are queued), sends it now with
    // the state's device token and removes it again once delivered. A
    // request that found the queue full and fails is dropped. When disabled
    // the request is dropped and success returned.
    net::HttpResult<void> report(const config::QueuedRequest& request);

    // The two halves of `report`, for a caller that must know the request is
    // kept before it goes on: `hold` queues the request and saves the state,
    // keeping the reporting thread off it; `deliver` then sends it now. The
    // serial is nullopt when nothing was queued (reporting disabled, or the
    // queue full). Errors: the state could not be saved (the request is not
    // queued then).
    [[nodiscard]] Result<std::optional<std::uint64_t>> hold(const config::QueuedRequest& request);
    void deliver(std::optional<std::uint64_t> serial, const config::QueuedRequest& request);
    // Whether a request with these bytes is queued.
    [[nodiscard]] bool is_queued(const config::QueuedRequest& request) const;

    // Body of the reporting thread: resends the newest queued request, at
    // once again after a success, after `pause` when the queue is empty or a
    // resend failed. A request leaves the queue (and "state.json") only once
    // delivered. Runs while `running` returns true (always when empty) and
    // the reporter is not being destroyed; at once returns when disabled.
    void retry_worker(std::chrono::milliseconds pause = kRetryPause,
                      const std::function<bool()>& running = {});

    // Starts `retry_worker` on the reporter's own thread; once only.
    void start(std::chrono::milliseconds pause = kRetryPause);

private:
    net::HttpResult<void> send(const config::QueuedRequest& request) const;
    // Sends a request `hold` queued (or could not queue) and settles its entry.
    net::HttpResult<void> send_held(std::optional<std::uint64_t> serial,
                                    const config::QueuedRequest& request);
    // Sleeps for `pause`; false when the reporter is being destroyed.
    bool pause_unless_stopping(std::chrono::milliseconds pause);

    config::Persist& state_;
    const net::DeviceApi api_;
    const bool disabled_;
    std::mutex stop_lock_;
    std::condition_variable stop_changed_;
    bool stopping_ = false;  // guarded by stop_lock_
    std::thread thread_;
};

}  // namespace qor::backend
