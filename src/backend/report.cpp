/*
 * Turns update statuses into form-encoded events and delivers requests to the device API, backed
 * by the queue in the persistent state. A queued request is known by its serial: after the send,
 * the serial is used to remove the entry on success or to release it on failure. `report` queues
 * and sends in one call, while `hold` and `deliver` split this around work of the caller. Between
 * `start` and `stop` a background thread runs the same take, send, remove-or-release cycle on the
 * same queue.
 */
#include "backend/report.hpp"

#include <fmt/format.h>

#include <thread>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace qor::backend {
namespace {

// The result is only logged because the request has been delivered by the time its entry is
// removed, so the caller has nothing left to undo.
void log_unsaved(const Result<void>& saved) {
    // Still on disk, the request is sent again later: a duplicate, never a loss.
    if (!saved) {
        QOR_DEBUG(kTarget, "can't save the report queue: {}", saved.error().report());
    }
}

}  // namespace

// The words don't always follow the enumerator: FailReboot is sent as "failed_boot" and Pass as
// "success".
std::optional<std::string_view> event_name(UpdateStatus status) {
    switch (status) {
    case UpdateStatus::None:
        return std::nullopt;
    case UpdateStatus::PendingReboot:
        return "pending_reboot";
    case UpdateStatus::PendingRestart:
        return "pending_restart";
    case UpdateStatus::Started:
        return "started";
    case UpdateStatus::FailUnknown:
        return "failed";
    case UpdateStatus::FailDownload:
        return "failed_download";
    case UpdateStatus::FailInstall:
        return "failed_install";
    case UpdateStatus::FailReboot:
        return "failed_boot";
    case UpdateStatus::Pass:
        return "success";
    case UpdateStatus::FailPreInstall:
        return "failed_pre";
    case UpdateStatus::FailPostInstall:
        return "failed_post";
    case UpdateStatus::FailStage:
        return "failed_stage";
    case UpdateStatus::BlockedDowngrade:
        return "blocked_downgrade";
    case UpdateStatus::BlockedInvalid:
        return "blocked_invalid";
    case UpdateStatus::Inhibited:
        return "inhibited";
    }
    // A value outside the listed cases ends here and, like None, yields no event.
    return std::nullopt;
}

std::string update_event_body(std::string_view event, const EventVersions& versions) {
    // Versions go out as decimal text, so one that was not filled in is sent as 0, the default in
    // EventVersions.
    return url::form_encode({{"event", std::string(event)},
                             {"original_version", std::to_string(versions.original_version)},
                             {"update_version", std::to_string(versions.update_version)},
                             {"original_id", versions.original_id},
                             {"update_id", versions.update_id}});
}

Reporter::Reporter(config::Persist& state, net::DeviceApi api, bool disabled, const Pauses& pauses)
    : state_(state), api_(std::move(api)), disabled_(disabled), pauses_(pauses) {}

Reporter::~Reporter() {
    stop();
}

void Reporter::stop() {
    // A second call, or a call before `start`, does nothing. The stop request must come before the
    // join, because the worker loop ends only on a stop.
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
        QOR_DEBUG(kTarget, "reporting thread stopped");
    }
}

// Sends without queueing; logs the outcome.
net::HttpResult<void> Reporter::send(const net::DeviceApi& api, const config::QueuedRequest& request) const {
    BackendPost post = backend_post(api, request.path);
    post.request.body = request.body;
    auto reply = post.send();
    if (reply) {
        QOR_INFO(kTarget, "reported data to server");
        return {};
    }
    QOR_INFO(kTarget, "could not report status to Morvane backend, will retry later");
    QOR_INFO(kTarget, "{}", reply.error().debug());
    // The error is moved out last, after the log line above has read it.
    return std::unexpected(std::move(reply.error()));
}

net::HttpResult<void> Reporter::report(const config::QueuedRequest& request) {
    if (disabled_) {
        QOR_INFO(kTarget, "server reporting disabled through config");
        return {};
    }
    // A failed push is treated like a full queue: there is no serial, but the request still gets
    // its one attempt.
    auto held = state_.nw_reqs.push(request, true);
    return send_held(held.value_or(std::nullopt), request);
}

// A serial returned here must reach `deliver`, which settles the entry; until then the reporting
// thread leaves it alone.
Result<std::optional<config::ReportQueue::Serial>> Reporter::hold(const config::QueuedRequest& request) {
    if (disabled_) {
        return std::nullopt;
    }
    return state_.nw_reqs.push(request, false);
}

void Reporter::deliver(std::optional<config::ReportQueue::Serial> serial,
                       const config::QueuedRequest& request) {
    // This check is needed although `hold` makes it too: `hold` returns nullopt when disabled, and
    // `send_held` sends a request even without a serial.
    if (disabled_) {
        QOR_INFO(kTarget, "server reporting disabled through config");
        return;
    }
    if (auto sent = send_held(serial, request); !sent) {
        QOR_DEBUG(kTarget, "the report stays queued for a resend");
    }
}

bool Reporter::is_queued(const config::QueuedRequest& request) const {
    return state_.nw_reqs.contains(request);
}

net::HttpResult<void> Reporter::send_held(std::optional<config::ReportQueue::Serial> serial,
                                          const config::QueuedRequest& request) {
    // A delivered request leaves the queue, and a failed one is released so that the reporting
    // thread can take it. Without a serial there is no entry to settle, so a failure loses the
    // request.
    auto sent = send(api_, request);
    if (sent && serial) {
        log_unsaved(state_.nw_reqs.remove(*serial));
    } else if (!sent && serial) {
        state_.nw_reqs.release(*serial);
    } else if (!sent) {
        QOR_ERROR(kTarget, "message queue to large, skipping message");
    }
    return sent;
}

void Reporter::retry_worker(const std::stop_token& stop) {
    // This thread's connections are its own.
    net::ConnectionPool connections;
    const net::DeviceApi api = api_.with_stop(stop).with_pool(connections);
    while (!stop.stop_requested()) {
        // The request stays in "state.json" until the device API has taken
        // it: a crash or power cut during the exchange must not lose it (at
        // worst it is sent twice). A failed request keeps its place.
        auto pending = state_.nw_reqs.take_newest();
        // Success loops at once, so a backlog drains without pauses. After a failure or on an
        // empty queue the thread waits kRetryPause, 300000 ms or five minutes.
        if (pending && send(api, pending->request)) {
            log_unsaved(state_.nw_reqs.remove(pending->serial));
            continue;
        }
        if (pending) {
            state_.nw_reqs.release(pending->serial);
        }
        // A wait that returns false ends the worker.
        if (!pauses_.wait(kRetryPause, stop)) {
            return;
        }
    }
}

void Reporter::start() {
    if (disabled_ || thread_.joinable()) {
        return;
    }
    thread_ = std::jthread([this](const std::stop_token& owner_stop) {
        // The agent's stop ends this thread too; its owner still joins it.
        std::stop_source either;
        // A callback registered after its stop was already requested runs at once, so an early
        // stop is not missed. Both callbacks are destroyed before `either`, which they refer to.
        const std::stop_callback on_owner_stop(owner_stop, [&either] { either.request_stop(); });
        const std::stop_callback on_agent_stop(pauses_.stop(), [&either] { either.request_stop(); });
        retry_worker(either.get_token());
    });
}

}  // namespace qor::backend
