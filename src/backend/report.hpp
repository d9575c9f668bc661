// Update-event reports and the persistent queue of undelivered requests.
// A report goes to the end of the state's queue (at most 51 entries) and is
// saved before it is sent, so a crash cannot lose it; it leaves the queue once
// the device API has taken it. The reporting thread resends the rest newest
// first. Every change of the queue is followed by a save of the state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "config/persist.hpp"
#include "core/error.hpp"
#include "core/pause.hpp"
#include "core/update_status.hpp"
#include "net/device_api.hpp"
#include "net/http.hpp"

namespace qor::backend {

inline constexpr std::size_t kMaxQueuedRequests = config::ReportQueue::kMaxQueuedRequests;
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
// that resends what could not be delivered. `state` and `pauses` must
// outlive it.
class Reporter {
public:
    // `disabled`: the configuration's `disable_reporting`. Sends from the
    // calling thread end with the stop of `api` and use its pool; the
    // reporting thread's end with `stop` or the stop of `pauses`, and keep
    // their connections in a pool of that thread.
    Reporter(config::Persist& state, net::DeviceApi api, bool disabled, const Pauses& pauses);
    Reporter(const Reporter&) = delete;
    Reporter& operator=(const Reporter&) = delete;
    // Stops the reporting thread and waits for it.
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
    [[nodiscard]] Result<std::optional<config::ReportQueue::Serial>> hold(
        const config::QueuedRequest& request);
    void deliver(std::optional<config::ReportQueue::Serial> serial, const config::QueuedRequest& request);
    // Whether a request with these bytes is queued.
    [[nodiscard]] bool is_queued(const config::QueuedRequest& request) const;

    // Starts the reporting thread, once: it resends the newest queued
    // request, at once again after a success, after kRetryPause when the
    // queue is empty or a resend failed. A request leaves the queue (and
    // "state.json") only once delivered. Nothing when disabled: queued
    // requests stay in the file untouched.
    void start();
    // Stops the reporting thread and waits for it, within about a second: an
    // exchange under way is cut short and its request stays queued.
    void stop();

private:
    net::HttpResult<void> send(const net::DeviceApi& api, const config::QueuedRequest& request) const;
    // Sends a request `hold` queued (or could not queue) and settles its entry.
    net::HttpResult<void> send_held(std::optional<config::ReportQueue::Serial> serial,
                                    const config::QueuedRequest& request);
    void retry_worker(const std::stop_token& stop);

    config::Persist& state_;
    const net::DeviceApi api_;
    const bool disabled_;
    const Pauses& pauses_;
    std::jthread thread_;
};

}  // namespace qor::backend
