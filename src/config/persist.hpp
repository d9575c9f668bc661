// The persistent state ("state.json"): credentials, the report queue and the
// last booted part. Built once by `init_state` and handed down from `main`.
// Saves are atomic (temporary file + rename, mode 0600) and never overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace qor::config {

struct QueuedRequest {
    std::string path;
    std::string body;  // bytes
};

struct Persist;

// The queue of undelivered requests ("nw_reqs"), at most kMaxQueuedRequests
// of them. It owns its entries and their lock, and saves the whole state
// after each change it makes. Each entry carries a serial number, in memory
// only, and whether a thread is sending it now, so two threads never send
// the same entry and each removes exactly the entry it delivered.
class ReportQueue {
public:
    static constexpr std::size_t kMaxQueuedRequests = 51;
    using Serial = std::uint64_t;

    struct Taken {
        Serial serial = 0;
        QueuedRequest request;
    };

    // `owner`: the state this queue is part of, saved after each change.
    explicit ReportQueue(const Persist& owner) : owner_(owner) {}
    ReportQueue(const ReportQueue&) = delete;
    ReportQueue& operator=(const ReportQueue&) = delete;

    // Queues `request`, marked as being sent, and saves the state. Nullopt
    // when the queue is full. When the state cannot be saved the entry stays
    // for the next save with `keep_unsaved` (logged at error level);
    // otherwise it is taken out again and the save's error returned.
    [[nodiscard]] Result<std::optional<Serial>> push(const QueuedRequest& request, bool keep_unsaved);
    // The newest entry no thread is sending, now marked as being sent; it
    // stays queued until `remove`.
    [[nodiscard]] std::optional<Taken> take_newest();
    // A delivered entry leaves the queue; the state is saved. Errors: the save's.
    [[nodiscard]] Result<void> remove(Serial serial);
    // A failed send leaves its entry queued, free for the next resend.
    void release(Serial serial);

    [[nodiscard]] bool contains(const QueuedRequest& request) const;
    [[nodiscard]] std::vector<QueuedRequest> entries() const;
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool empty() const { return size() == 0; }

    // Replaces the entries without saving (reading "state.json").
    void load(std::vector<QueuedRequest> requests);
    // Appends the "nw_reqs" array to `out`, as it stands at one moment.
    void write_json(std::string& out) const;

private:
    struct Entry {
        QueuedRequest request;
        Serial serial = 0;
        bool in_flight = false;
    };

    const Persist& owner_;
    mutable std::mutex lock_;
    std::vector<Entry> entries_;  // guarded by lock_
    Serial last_serial_ = 0;      // guarded by lock_
};

struct Persist {
    Persist() = default;
    Persist(const Persist&) = delete;
    Persist& operator=(const Persist&) = delete;

    ReportQueue nw_reqs{*this};
    std::string device_id;
    std::string device_token;
    mutable std::mutex last_booted_part_lock;
    std::string last_booted_part;  // guarded by last_booted_part_lock
    std::string device_certificate_pem;
    std::string device_private_key_pem;
    // Where `save_state` writes; not part of the file.
    std::string file_path;

private:
    friend Result<void> save_state(const Persist& persist);
    // Keeps two saves from different threads from writing the file at once.
    mutable std::mutex save_lock_;
};

// Reads "state.json" text; any problem gives an error (treated as absent).
[[nodiscard]] Result<void> parse_state_json(std::string_view text, Persist& out);
// The compact file text in the fixed key order.
[[nodiscard]] Result<std::string> serialize_state(const Persist& persist);
// Writes the state to its `file_path`; never two at once.
[[nodiscard]] Result<void> save_state(const Persist& persist);

// Sets `last_booted_part` and saves the state when it changed.
[[nodiscard]] Result<void> set_last_booted_part(Persist& persist, std::string_view part);

// What enrolment hands to `init_state`: credentials from the enrolment
// exchange, certificate and key from the identity exchange (empty when it
// could not be fetched). Enrolment itself lives in the backend.
struct Enrollment {
    std::string device_id;
    std::string device_token;
    std::string device_certificate_pem;
    std::string device_private_key_pem;
};
// Errors end start-up (enrolment was stopped).
using EnrollFn =
    std::function<Result<Enrollment>(const std::string& enrollment_token, const std::string& name)>;

struct Config;

// mkdir -p of the persistent directory; "can't create persistent directory,
// check permissions" with the path and the OS error as cause.
[[nodiscard]] Result<void> create_persistent_directory(const Config& config);

// Creates the directory, reads or builds the state (calling `enroll` when
// there are no credentials and an enrolment token is configured) and saves
// it to "state.json" in the persistent directory.
[[nodiscard]] Result<std::unique_ptr<Persist>> init_state(const Config& config, const EnrollFn& enroll);

}  // namespace qor::config
