#include "backend/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "core/url.hpp"

namespace qor::backend {
namespace {

// Serials tell queue entries apart in memory; they are never saved.
std::uint64_t next_serial() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

// Puts the request into the queue, marked as being sent, and saves the state,
// so a crash while it is sent cannot lose it. Nullopt when the queue is full.
// When the state cannot be written the entry stays in memory for the next
// save (`keep_unsaved`), or is taken out again and the error returned.
Result<std::optional<std::uint64_t>> queue_in_flight(config::Persist& state,
                                                     const config::QueuedRequest& request,
                                                     bool keep_unsaved) {
    config::QueuedRequest entry{request.path, request.body, next_serial(), true};
    {
        std::lock_guard lock(state.nw_reqs_lock);
        if (state.nw_reqs.size() >= kMaxQueuedRequests) {
            return std::nullopt;
        }
        state.nw_reqs.push_back(entry);
    }
    if (auto saved = config::save_state(state); !saved) {
        if (keep_unsaved) {
            QOR_ERROR(kTarget, "can't save the report queue: {}", saved.error().message());
            return entry.serial;
        }
        std::lock_guard lock(state.nw_reqs_lock);
        std::erase_if(state.nw_reqs,
                      [&entry](const config::QueuedRequest& r) { return r.serial == entry.serial; });
        return std::unexpected(std::move(saved.error()));
    }
    return entry.serial;
}

// The newest entry that no thread is sending, marked as being sent; the
// queue keeps it until it is delivered.
std::optional<config::QueuedRequest> take_newest(config::Persist& state) {
    std::lock_guard lock(state.nw_reqs_lock);
    for (auto it = state.nw_reqs.rbegin(); it != state.nw_reqs.rend(); ++it) {
        if (!it->in_flight) {
            if (it->serial == 0) {
                it->serial = next_serial();
            }
            it->in_flight = true;
            return *it;
        }
    }
    return std::nullopt;
}

void remove_delivered(config::Persist& state, std::uint64_t serial) {
    {
        std::lock_guard lock(state.nw_reqs_lock);
        std::erase_if(state.nw_reqs, [serial](const config::QueuedRequest& r) { return r.serial == serial; });
    }
    // Still on disk, the request is sent again later: a duplicate, never a loss.
    if (auto saved = config::save_state(state); !saved) {
        QOR_DEBUG(kTarget, "can't save the report queue: {}", saved.error().report());
    }
}

// A failed send leaves its entry queued, free for the next resend.
void release_entry(config::Persist& state, std::uint64_t serial) {
    std::lock_guard lock(state.nw_reqs_lock);
    for (config::QueuedRequest& r : state.nw_reqs) {
        if (r.serial == serial) {
            r.in_flight = false;
        }
    }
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

Reporter::Reporter(config::Persist& state, net::DeviceApi api, bool disabled)
    : state_(state), api_(std::move(api)), disabled_(disabled) {}

Reporter::~Reporter() {
    {
        std::lock_guard lock(stop_lock_);
        stopping_ = true;
    }
    stop_changed_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Sends without queueing; logs the outcome.
net::HttpResult<void> Reporter::send(const config::QueuedRequest& request) const {
    BackendPost post = backend_post(api_, request.path);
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

bool Reporter::pause_unless_stopping(std::chrono::milliseconds pause) {
    std::unique_lock lock(stop_lock_);
    return !stop_changed_.wait_for(lock, pause, [this] { return stopping_; });
}

net::HttpResult<void> Reporter::report(const config::QueuedRequest& request) {
    if (disabled_) {
        QOR_INFO(kTarget, "server reporting disabled through config");
        return {};
    }
    auto held = queue_in_flight(state_, request, true);
    return send_held(held.value_or(std::nullopt), request);
}

Result<std::optional<std::uint64_t>> Reporter::hold(const config::QueuedRequest& request) {
    if (disabled_) {
        return std::nullopt;
    }
    return queue_in_flight(state_, request, false);
}

void Reporter::deliver(std::optional<std::uint64_t> serial, const config::QueuedRequest& request) {
    if (disabled_) {
        QOR_INFO(kTarget, "server reporting disabled through config");
        return;
    }
    if (auto sent = send_held(serial, request); !sent) {
        QOR_DEBUG(kTarget, "the report stays queued for a resend");
    }
}

bool Reporter::is_queued(const config::QueuedRequest& request) const {
    std::lock_guard lock(state_.nw_reqs_lock);
    return std::ranges::any_of(state_.nw_reqs, [&request](const config::QueuedRequest& r) {
        return r.path == request.path && r.body == request.body;
    });
}

net::HttpResult<void> Reporter::send_held(std::optional<std::uint64_t> serial,
                                          const config::QueuedRequest& request) {
    auto sent = send(request);
    if (sent && serial) {
        remove_delivered(state_, *serial);
    } else if (!sent && serial) {
        release_entry(state_, *serial);
    } else if (!sent) {
        QOR_ERROR(kTarget, "message queue to large, skipping message");
    }
    return sent;
}

void Reporter::retry_worker(std::chrono::milliseconds pause, const std::function<bool()>& running) {
    if (disabled_) {
        return;  // queued requests stay in the file untouched
    }
    while (!running || running()) {
        // The request stays in "state.json" until the device API has taken
        // it: a crash or power cut during the exchange must not lose it (at
        // worst it is sent twice). A failed request keeps its place.
        auto pending = take_newest(state_);
        if (pending && send(*pending)) {
            remove_delivered(state_, pending->serial);
            continue;
        }
        if (pending) {
            release_entry(state_, pending->serial);
        }
        if (!pause_unless_stopping(pause)) {
            return;
        }
    }
}

void Reporter::start(std::chrono::milliseconds pause) {
    if (!thread_.joinable()) {
        thread_ = std::thread([this, pause] { retry_worker(pause); });
    }
}

}  // namespace qor::backend
