/*
 * Keeps the device's state in memory and mirrors it to one JSON file. `init_state` creates the
 * directory, takes the state from the file if that parses, or else builds it from the
 * configuration or by enrolling, and writes it back at once. Later changes through the queue's
 * `push` and `remove` or through `set_last_booted_part` alter memory under a short lock, drop that
 * lock and call `save_state`, which writes the whole state again. The save lock is taken first and
 * the queue's or boot part's lock inside it, so neither of those may be held when `save_state` is
 * called.
 */
#include "config/persist.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"

namespace qor::config {
namespace {

using json::Value;

constexpr const char* kTarget = "qor::config::persist";
constexpr mode_t kStateFileMode = 0600;

// Reverses one element of `write_json`: `["/a",[104,105]]` becomes the path "/a" and the body
// "hi". An element that is not a byte fails the whole request.
Result<QueuedRequest> read_queued_request(const Value& value) {
    // Written as a two-element array: the path, then the body bytes.
    if (value.type != Value::Type::Array || value.size != 2) {
        return std::unexpected(json::invalid_type(value, "a tuple of size 2"));
    }
    QueuedRequest request;
    auto path = json::as_string(value.items()[0]);
    if (!path) {
        return std::unexpected(std::move(path.error()));
    }
    request.path = std::move(*path);
    auto body = json::as_array(value.items()[1]);
    if (!body) {
        return std::unexpected(std::move(body.error()));
    }
    for (const Value& byte : *body) {
        auto b = json::as_u8(byte);
        if (!b) {
            return std::unexpected(std::move(b.error()));
        }
        request.body += static_cast<char>(*b);
    }
    return request;
}

// The credentials of the configuration, when they are complete.
Result<std::unique_ptr<Persist>> state_from_config(const Config& c, const EnrollFn& enroll) {
    auto persist = std::make_unique<Persist>();
    // Only presence counts here, not content. With just `device_id` set, `any` is true and `all`
    // false, so the result is an error and not an enrolment that would silently replace the given
    // id.
    const bool any = c.device_id || c.device_token || c.device_certificate_pem || c.device_private_key_pem;
    const bool all = c.device_id && c.device_token && c.device_certificate_pem && c.device_private_key_pem;
    if (all) {
        persist->device_id = *c.device_id;
        persist->device_token = *c.device_token;
        persist->device_certificate_pem = *c.device_certificate_pem;
        persist->device_private_key_pem = *c.device_private_key_pem;
        return persist;
    }
    if (any) {
        return fail(
            "Invalid configuration: either all device_token,\n"
            "                       device_id, device_certificate_pem, and device_private_key_pem must\n"
            "                       be specified, or none");
    }
    if (!c.device_enrollment_token) {
        return fail("Invalid configuration: No enrollment token specified");
    }
    // Calling an empty `std::function` would throw, so a missing callback becomes an ordinary
    // error.
    if (!enroll) {
        return fail("device enrollment is not available in this build");
    }
    auto enrolled = enroll(*c.device_enrollment_token, c.name);
    if (!enrolled) {
        return std::unexpected(std::move(enrolled.error()));
    }
    Enrollment& e = *enrolled;
    persist->device_id = std::move(e.device_id);
    persist->device_token = std::move(e.device_token);
    persist->device_certificate_pem = std::move(e.device_certificate_pem);
    persist->device_private_key_pem = std::move(e.device_private_key_pem);
    return persist;
}

}  // namespace

Result<std::optional<ReportQueue::Serial>> ReportQueue::push(const QueuedRequest& request,
                                                             bool keep_unsaved) {
    Serial serial = 0;
    {
        const std::lock_guard held(lock_);
        // Entries being sent count towards the limit too, since they stay in `entries_` until
        // removed.
        if (entries_.size() >= kMaxQueuedRequests) {
            return std::nullopt;
        }
        // Incrementing first makes 1 the lowest serial handed out, which leaves 0 free to mean
        // "loaded from the file, not numbered yet".
        serial = ++last_serial_;
        entries_.push_back(Entry{request, serial, true});
    }
    // The block above has released `lock_` by now. `save_state` comes back into `write_json`,
    // which takes the same non-recursive mutex and would deadlock.
    auto saved = save_state(owner_);
    if (saved) {
        return serial;
    }
    if (keep_unsaved) {
        QOR_ERROR(kTarget, "can't save the report queue: {}", saved.error().message());
        return serial;
    }
    const std::lock_guard held(lock_);
    // Other threads may have queued or removed entries during the save, so the entry is found by
    // its serial; the last position may no longer be the right one.
    std::erase_if(entries_, [serial](const Entry& e) { return e.serial == serial; });
    return std::unexpected(std::move(saved.error()));
}

// Walks from the back, so older entries wait until the newer ones are delivered or in flight. The
// request is copied out, which lets the caller send it without holding the lock.
std::optional<ReportQueue::Taken> ReportQueue::take_newest() {
    const std::lock_guard held(lock_);
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
        if (!it->in_flight) {
            // Loaded entries all share serial 0, and removing by 0 would drop every one of them.
            // Numbering on first take prevents that: with three loaded entries and no push yet,
            // the last gets 1 and the others keep 0 until their turn.
            if (it->serial == 0) {
                it->serial = ++last_serial_;
            }
            it->in_flight = true;
            return Taken{it->serial, it->request};
        }
    }
    return std::nullopt;
}

// An unknown serial erases nothing, but the state is still saved. When the save fails the entry is
// nevertheless gone from memory.
Result<void> ReportQueue::remove(Serial serial) {
    {
        const std::lock_guard held(lock_);
        std::erase_if(entries_, [serial](const Entry& e) { return e.serial == serial; });
    }
    return save_state(owner_);
}

// Needs no save, because the in-flight mark is never written to the file.
void ReportQueue::release(Serial serial) {
    const std::lock_guard held(lock_);
    for (Entry& e : entries_) {
        if (e.serial == serial) {
            e.in_flight = false;
        }
    }
}

// Compares path and body byte for byte, and also finds entries that are being sent at the moment.
bool ReportQueue::contains(const QueuedRequest& request) const {
    const std::lock_guard held(lock_);
    return std::ranges::any_of(entries_, [&request](const Entry& e) {
        return e.request.path == request.path && e.request.body == request.body;
    });
}

std::vector<QueuedRequest> ReportQueue::entries() const {
    const std::lock_guard held(lock_);
    std::vector<QueuedRequest> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) {
        out.push_back(e.request);
    }
    return out;
}

std::size_t ReportQueue::size() const {
    const std::lock_guard held(lock_);
    return entries_.size();
}

// The limit is not applied here, so a longer list is kept whole and `push` refuses until it has
// shrunk below 51. `last_serial_` is not reset, so a serial handed out before the load cannot
// match an entry numbered after it.
void ReportQueue::load(std::vector<QueuedRequest> requests) {
    const std::lock_guard held(lock_);
    entries_.clear();
    for (QueuedRequest& r : requests) {
        entries_.push_back(Entry{std::move(r), 0, false});
    }
}

// The body is written as numbers because it may hold bytes that are not valid UTF-8, which
// `parse_state_json` insists on for the whole text. An empty queue gives `[]`.
void ReportQueue::write_json(std::string& out) const {
    const std::lock_guard held(lock_);
    out += '[';
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const QueuedRequest& request = entries_[i].request;
        out += i == 0 ? "[" : ",[";
        json::write_string(out, request.path);
        out += ",[";
        for (std::size_t k = 0; k < request.body.size(); ++k) {
            // `char` may be signed: without the step through `unsigned char`, the byte 0xFF would
            // widen to 4294967295 instead of 255.
            out += fmt::format("{}{}", k == 0 ? "" : ",",
                               static_cast<unsigned>(static_cast<unsigned char>(request.body[k])));
        }
        out += "]]";
    }
    out += ']';
}

// Everything is read into locals first and moved to `out` only after the last field succeeded, so
// an error leaves `out` as it was.
Result<void> parse_state_json(std::string_view text, Persist& out) {
    if (!is_utf8(text)) {
        return fail("stream did not contain valid UTF-8");
    }
    auto doc = json::parse(text);
    if (!doc) {
        return std::unexpected(std::move(doc.error()));
    }
    auto reader = json::StructReader::open(*doc, "Persist",
                                           {"nw_reqs", "device_id", "device_token", "last_booted_part",
                                            "device_certificate_pem", "device_private_key_pem"});
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    auto queue_value = reader->required("nw_reqs");
    if (!queue_value) {
        return std::unexpected(std::move(queue_value.error()));
    }
    auto items = json::as_array(**queue_value);
    if (!items) {
        return std::unexpected(std::move(items.error()));
    }
    std::vector<QueuedRequest> queue;
    for (const Value& item : *items) {
        auto request = read_queued_request(item);
        if (!request) {
            return std::unexpected(std::move(request.error()));
        }
        queue.push_back(std::move(*request));
    }
    std::string device_id;
    std::string device_token;
    std::string last_booted_part;
    std::string certificate;
    std::string private_key;
    const std::pair<std::string_view, std::string*> texts[] = {
        {"device_id", &device_id},
        {"device_token", &device_token},
        {"last_booted_part", &last_booted_part},
        {"device_certificate_pem", &certificate},
        {"device_private_key_pem", &private_key},
    };
    const auto as_text = [](const json::Value& value) { return json::as_string(value); };
    for (const auto& [key, slot] : texts) {
        auto ok = json::read_field(*reader, key, as_text, *slot);
        if (!ok) {
            return ok;
        }
    }
    out.nw_reqs.load(std::move(queue));
    {
        std::lock_guard lock(out.last_booted_part_lock);
        out.last_booted_part = std::move(last_booted_part);
    }
    out.device_id = std::move(device_id);
    out.device_token = std::move(device_token);
    out.device_certificate_pem = std::move(certificate);
    out.device_private_key_pem = std::move(private_key);
    return {};
}

// The queue and the boot part are each locked only while being written. The credentials are read
// with no lock, so they must not change once several threads share the state.
Result<std::string> serialize_state(const Persist& persist) {
    std::string out = "{\"nw_reqs\":";
    persist.nw_reqs.write_json(out);
    out += ",\"device_id\":";
    json::write_string(out, persist.device_id);
    out += ",\"device_token\":";
    json::write_string(out, persist.device_token);
    out += ",\"last_booted_part\":";
    {
        std::lock_guard lock(persist.last_booted_part_lock);
        json::write_string(out, persist.last_booted_part);
    }
    out += ",\"device_certificate_pem\":";
    json::write_string(out, persist.device_certificate_pem);
    out += ",\"device_private_key_pem\":";
    json::write_string(out, persist.device_private_key_pem);
    out += "}";
    return out;
}

Result<void> save_state(const Persist& persist) {
    // Held across serializing as well as writing. With the write alone covered, a thread could
    // build its text, be overtaken by a newer save, and then put the older state back on disk.
    const std::lock_guard whole_save(persist.save_lock_);
    auto text = serialize_state(persist);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    // Atomic replace: a crash mid-save leaves the previous file, never a
    // truncated one that would drop the queue and re-enrol the device.
    return platform::write_file_if_changed(persist.file_path, *text, kStateFileMode);
}

Result<void> set_last_booted_part(Persist& persist, std::string_view part) {
    {
        std::lock_guard lock(persist.last_booted_part_lock);
        // An unchanged part returns early and spares a write of the file.
        if (persist.last_booted_part == part) {
            return {};
        }
        persist.last_booted_part = part;
    }
    return save_state(persist);
}

Result<void> create_persistent_directory(const Config& c) {
    auto created = platform::create_directories(c.persistent_directory);
    if (!created) {
        return fail(
            "can't create persistent directory, check permissions",
            Error(fmt::format("{}: {}", qor::quoted(c.persistent_directory), created.error().message())));
    }
    // The state written next must not vanish with a directory name that was never flushed.
    platform::FlushSet flush;
    flush.add_created(*created);
    return flush.flush();
}

Result<std::unique_ptr<Persist>> init_state(const Config& c, const EnrollFn& enroll) {
    if (auto created = create_persistent_directory(c); !created) {
        return std::unexpected(std::move(created.error()));
    }
    std::unique_ptr<Persist> persist;
    if (auto text = platform::read_text_file(state_file_path(c))) {
        auto from_file = std::make_unique<Persist>();
        // An unreadable file and one that does not parse end the same way: `persist` stays null
        // and the state is built anew below. A file that parses wins over credentials in the
        // configuration, which are then not looked at.
        if (parse_state_json(*text, *from_file)) {
            // Only a tampered file holds these; the device must not send them.
            for (const auto& [key, value] :
                 {std::pair<std::string_view, const std::string&>{"device_id", from_file->device_id},
                  {"device_token", from_file->device_token}}) {
                if (auto safe = check_header_value(key, value); !safe) {
                    // Unlike a parse error, this stops start-up and does not fall back to building
                    // a new state.
                    return fail("invalid state file", std::move(safe.error()));
                }
            }
            persist = std::move(from_file);
        }
    }
    if (!persist) {
        auto built = state_from_config(c, enroll);
        if (!built) {
            return std::unexpected(std::move(built.error()));
        }
        persist = std::move(*built);
    }
    // Neither the parser nor `state_from_config` fills in the path, so it must be set before the
    // first save.
    persist->file_path = state_file_path(c);
    // Saving here puts newly enrolled credentials on disk before the caller gets the state, and
    // shows at start-up whether the folder can be written.
    auto saved = save_state(*persist);
    if (!saved) {
        return fail("can't write state to persistent folder, check permissions", std::move(saved.error()));
    }
    QOR_INFO(kTarget, "Device id: {}", persist->device_id);
    return persist;
}

}  // namespace qor::config
