#include "backend/report.hpp"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "backend/backend.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace qor::backend {
namespace {

void queue_request(config::Persist& state, const config::QueuedRequest& request) {
    {
        std::lock_guard lock(state.nw_reqs_lock);
        if (state.nw_reqs.size() < kMaxQueuedRequests) {
            state.nw_reqs.push_back(request);
        } else {
            QOR_ERROR(kTarget, "message queue to large, skipping message");
        }
    }
    (void)config::save_state(state);
}

struct Pending {
    config::QueuedRequest request;
    std::size_t index = 0;
};

// A copy of the newest queued request; the queue keeps it until it is
// delivered. Only the retry worker removes entries and everyone else appends,
// so the index stays valid.
std::optional<Pending> peek_newest(config::Persist& state) {
    std::lock_guard lock(state.nw_reqs_lock);
    if (state.nw_reqs.empty()) {
        return std::nullopt;
    }
    return Pending{state.nw_reqs.back(), state.nw_reqs.size() - 1};
}

void remove_delivered(config::Persist& state, std::size_t index) {
    {
        std::lock_guard lock(state.nw_reqs_lock);
        state.nw_reqs.erase(state.nw_reqs.begin() + static_cast<std::ptrdiff_t>(index));
    }
    (void)config::save_state(state);
}

// Sends without queueing; logs the outcome.
HttpResult<void> send_report(const config::QueuedRequest& request) {
    config::Persist& state = config::state();
    BackendPost post = backend_post(request.path, state.device_token, false);
    post.request.body = request.body;
    auto reply = post.send();
    if (reply) {
        QOR_INFO(kTarget, "reported data to server");
        return {};
    }
    QOR_INFO(kTarget, "could not report status to Morvane backend, will retry later");
    QOR_INFO(kTarget, "{}", reply.error().debug());
    return std::unexpected(std::move(reply.error()));
}

}  // namespace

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
    return std::nullopt;
}

std::string update_event_body(std::string_view event, const EventVersions& versions) {
    return url::form_encode({{"event", std::string(event)},
                             {"original_version", std::to_string(versions.original_version)},
                             {"update_version", std::to_string(versions.update_version)},
                             {"original_id", versions.original_id},
                             {"update_id", versions.update_id}});
}

HttpResult<void> report_request(const config::QueuedRequest& request) {
    if (config::config().disable_reporting) {
        QOR_INFO(kTarget, "server reporting disabled through config");
        return {};
    }
    auto sent = send_report(request);
    if (!sent) {
        queue_request(config::state(), request);
    }
    return sent;
}

void retry_worker(std::chrono::milliseconds pause, const std::function<bool()>& running) {
    if (config::config().disable_reporting) {
        return;  // queued requests stay in the file untouched
    }
    config::Persist& state = config::state();
    while (!running || running()) {
        // The request stays in "state.json" until the device API has taken
        // it: a crash or power cut during the exchange must not lose it (at
        // worst it is sent twice). A failed request keeps its place.
        auto pending = peek_newest(state);
        if (!pending) {
            std::this_thread::sleep_for(pause);
            continue;
        }
        if (send_report(pending->request)) {
            remove_delivered(state, pending->index);
        } else {
            std::this_thread::sleep_for(pause);
        }
    }
}

void start_reporting_thread() {
    std::thread([] { retry_worker(); }).detach();
}

}  // namespace qor::backend
