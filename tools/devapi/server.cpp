/*
 * Answers the device API: a request that httplib accepts passes the pre-routing hook, then the
 * first route whose pattern matches, then the logger. The routes are methods of one Routes object
 * shared by the handler threads. Those that need a known device call authorised first and return
 * if it has already answered 401. A route fills an Entry beside the response and gives it to the
 * journal, so the two statuses must be kept equal. A per-thread flag tells the logger whether a
 * route has run.
 */
#include "server.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include "core/json.hpp"
#include "files.hpp"
#include "multipart.hpp"
#include "releases.hpp"

namespace qor::devapi {
namespace {

constexpr const char* kJson = "application/json";
// Where the metadata upload's Content-Type waits while httplib reads the body.
constexpr const char* kMultipartType = "X-Qor-Devapi-Multipart-Type";

// Members written as one compact JSON object of strings.
std::string json_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    std::string out = "{";
    for (const auto& [key, value] : members) {
        // Longer than the opening brace means that a member has been written, so a comma is due.
        if (out.size() > 1) {
            out += ',';
        }
        json::write_string(out, key);
        out += ':';
        json::write_string(out, value);
    }
    return out + "}";
}

// Accepts only a whole decimal number that fits 32 bits: "12" gives 12, while "", "12a", "-1" and
// "4294967296" give nullopt.
std::optional<std::uint32_t> parse_version(const std::string& text) {
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// Set by every route on the thread that serves the request, so the logger
// can tell the requests that no route saw.
thread_local bool t_handled = false;

// Holds references, so settings, devices and journal must outlive the server whose handlers share
// this object. Its methods run on several threads at once; the only state of its own that changes
// is warned_, behind warned_lock_.
class Routes {
public:
    Routes(const ServerSettings& settings, Devices& devices, Journal& journal)
        : settings_(settings), devices_(devices), journal_(journal) {}

    void enroll(const httplib::Request& req, httplib::Response& res);
    void identity(const httplib::Request& req, httplib::Response& res);
    void manifest(const httplib::Request& req, httplib::Response& res);
    void update_event(const httplib::Request& req, httplib::Response& res);
    void metadata(const httplib::Request& req, httplib::Response& res);
    void file(const httplib::Request& req, httplib::Response& res);
    void unknown(const httplib::Request& req, httplib::Response& res);

private:
    // The device a device-token request names, or nullopt after answering
    // 401 and recording the refusal.
    std::optional<std::string> authorised(std::string_view kind, const httplib::Request& req,
                                          httplib::Response& res);
    std::string who(const std::string& device_id) const;
    void warn_about(const std::vector<std::string>& problems);

    const ServerSettings& settings_;
    Devices& devices_;
    Journal& journal_;
    std::mutex warned_lock_;
    std::set<std::string> warned_;
};

// A caller must return at once on nullopt, since the response and the journal entry are then
// complete; going on would record the request twice.
std::optional<std::string> Routes::authorised(std::string_view kind, const httplib::Request& req,
                                              httplib::Response& res) {
    // A missing header reads as an empty string, so it goes through the same check as a wrong id.
    std::string device_id = req.get_header_value("Morvane-Device-ID");
    // The result is the reason for refusing, so an empty optional means that the device is
    // accepted.
    const auto refusal = devices_.refusal(req.get_header_value("Authorization"), device_id);
    if (!refusal) {
        return device_id;
    }
    res.status = 401;
    journal_.record(Entry{std::string(kind),
                          req.method,
                          req.path,
                          401,
                          fmt::format("{}: refused {} {}: {}", kind, req.method, req.path, *refusal),
                          {{"device_id", device_id}, {"refused", *refusal}}});
    return std::nullopt;
}

// Gives the id alone for a device without a label, otherwise something like: abc ("kitchen").
std::string Routes::who(const std::string& device_id) const {
    const std::string label = devices_.label(device_id);
    return label.empty() ? device_id : fmt::format("{} (\"{}\")", device_id, label);
}

void Routes::warn_about(const std::vector<std::string>& problems) {
    // Each problem once, so a bad file does not flood the output at every poll.
    for (const std::string& problem : problems) {
        // The lock is still held while say takes the journal's own lock. The journal never calls
        // back into Routes, so the two are always taken in this order and can't deadlock.
        std::lock_guard guard(warned_lock_);
        // insert reports whether the text is new. The reason is part of the text, so a file that
        // later fails in another way is announced again.
        if (warned_.insert(problem).second) {
            journal_.say("warning: skipping release " + problem);
        }
    }
}

void Routes::enroll(const httplib::Request& req, httplib::Response& res) {
    const std::string label = req.get_param_value("label");
    // The entry starts as a refusal; the paths that end differently must overwrite its status.
    Entry entry{"enroll", req.method, req.path, 401, "", {{"label", label}}};
    const bool has_token = req.has_header("Morvane-Device-Enrollment-Token");
    // Without a configured token this whole check is skipped, and a token that the device sends is
    // ignored. has_token separates a missing header from a wrong value in the message.
    if (settings_.enrollment_token &&
        (!has_token || !same_secret(req.get_header_value("Morvane-Device-Enrollment-Token"),
                                    *settings_.enrollment_token))) {
        const std::string why = has_token ? "wrong enrolment token" : "no enrolment token";
        res.status = 401;
        entry.line = fmt::format("enroll: refused \"{}\": {}", label, why);
        entry.fields.emplace_back("refused", why);
        journal_.record(entry);
        return;
    }
    auto enrolled = devices_.enroll(label);
    if (!enrolled) {
        res.status = 500;
        entry.status = 500;
        entry.line = "enroll: " + enrolled.error().report();
        journal_.record(entry);
        return;
    }
    // The device token goes only into the response. The entry gets the label and the id, so
    // neither the console nor the events log shows the token.
    res.set_content(
        json_object({{"device_id", enrolled->device_id}, {"device_token", enrolled->device_token}}), kJson);
    entry.status = 200;
    entry.line = fmt::format("enroll: \"{}\" enrolled as {}", label, enrolled->device_id);
    entry.fields.emplace_back("device_id", enrolled->device_id);
    journal_.record(entry);
}

void Routes::identity(const httplib::Request& req, httplib::Response& res) {
    const auto device_id = authorised("identity", req, res);
    if (!device_id) {
        return;
    }
    Entry entry{"identity", req.method, req.path, 200, "", {{"device_id", *device_id}}};
    // This can fail even for an accepted device, and the answer is then a 500 without a body.
    auto identity = devices_.identity(*device_id);
    if (!identity) {
        res.status = 500;
        entry.status = 500;
        entry.line = "identity: " + identity.error().report();
        journal_.record(entry);
        return;
    }
    res.set_content(json_object({{"device_id", *device_id},
                                 {"device_certificate_pem", identity->certificate_pem},
                                 {"device_private_key_pem", identity->private_key_pem}}),
                    kJson);
    // Only the fact that they were sent is recorded, not the certificate or the key.
    entry.line = fmt::format("identity: certificate and key sent to {}", who(*device_id));
    journal_.record(entry);
}

// Answers 204 when there is nothing to install and otherwise sends the newest manifest. The folder
// is scanned during the request, so the answer reflects the files as they are now.
void Routes::manifest(const httplib::Request& req, httplib::Response& res) {
    const auto device_id = authorised("manifest", req, res);
    if (!device_id) {
        return;
    }
    const std::string current = req.get_header_value("Morvane-Current-Manifest");
    // The version is logged as the text the device sent, even if it isn't a number. 204 is the
    // starting status because two of the three outcomes below use it.
    Entry entry{"manifest", req.method, req.path,
                204,        "",         {{"device_id", *device_id}, {"current_version", current}}};
    const ReleaseScan scan = scan_releases(settings_.releases);
    // Problems are announced whatever the outcome, so an operator can see why a release isn't
    // offered.
    warn_about(scan.problems);
    const auto installed = parse_version(current);
    if (!scan.newest) {
        res.status = 204;
        entry.line =
            fmt::format("manifest: {} has version {}; no release to serve", who(*device_id), current);
    } else if (installed == scan.newest->version) {
        // Only an equal version counts as up to date. A missing or unreadable version is nullopt,
        // which equals no number, so that device is sent the newest; a device at version 5 is also
        // sent version 3 if that is the newest in the folder.
        res.status = 204;
        entry.line = fmt::format("manifest: {} has version {}, the newest ({})", who(*device_id), current,
                                 scan.newest->file);
    } else {
        const Release& release = *scan.newest;
        res.status = 200;
        // The stored bytes are sent unchanged, not written again from the parsed values, because
        // the manifest is signed.
        res.set_content(release.bytes, kJson);
        entry.status = 200;
        entry.line = fmt::format("manifest: {} has version {}; sent {} version {} ({})", who(*device_id),
                                 current, release.id, release.version, release.file);
        entry.fields.emplace_back("release", release.file);
        entry.fields.emplace_back("id", release.id);
        entry.fields.emplace_back("version", static_cast<std::uint64_t>(release.version));
    }
    journal_.record(entry);
}

void Routes::update_event(const httplib::Request& req, httplib::Response& res) {
    const auto device_id = authorised("update_event", req, res);
    if (!device_id) {
        return;
    }
    Entry entry{"update_event", req.method, req.path, 200, "", {{"device_id", *device_id}}};
    // Absent parameters are recorded as empty strings, so every accepted or rejected event has the
    // same members in the log.
    for (const char* name : {"event", "original_version", "update_version", "original_id", "update_id"}) {
        entry.fields.emplace_back(name, req.get_param_value(name));
    }
    // Tests for presence, not content: "event=" with nothing after it is accepted. The message
    // shows the raw body, which helps when a client has sent the wrong format; the journal escapes
    // its control characters.
    if (!req.has_param("event")) {
        res.status = 400;
        entry.status = 400;
        entry.line = fmt::format("update_event: from {} without an event: \"{}\"", who(*device_id), req.body);
        journal_.record(entry);
        return;
    }
    entry.line =
        fmt::format("update_event: {} {}: {} ({}) -> {} ({})", who(*device_id), req.get_param_value("event"),
                    req.get_param_value("original_version"), req.get_param_value("original_id"),
                    req.get_param_value("update_version"), req.get_param_value("update_id"));
    journal_.record(entry);
}

// Checks the upload and records its name, type and size; the content itself is dropped when the
// handler returns.
void Routes::metadata(const httplib::Request& req, httplib::Response& res) {
    const auto device_id = authorised("metadata", req, res);
    if (!device_id) {
        return;
    }
    // Starts at 400, the status of both failures below, and is set to 200 once a file part is
    // found.
    Entry entry{"metadata", req.method, req.path, 400, "", {{"device_id", *device_id}}};
    // The type comes from the private header that the pre-routing hook filled, as Content-Type is
    // gone by now. parts owns the data that file points into, so it must stay alive until the
    // entry is built.
    const auto parts = parse_multipart(req.get_header_value(kMultipartType), req.body);
    const FormPart* file = nullptr;
    if (parts) {
        // If several parts are named "file", the first one is used and the others are ignored.
        const auto it = std::ranges::find(*parts, std::string("file"), &FormPart::name);
        file = it == parts->end() ? nullptr : &*it;
    }
    if (file == nullptr) {
        res.status = 400;
        // parts tells the two failures apart: a body that parsed but has no such part, or one that
        // didn't parse, whose own message is used.
        const std::string why = parts ? "no \"file\" part" : parts.error().message();
        entry.line = fmt::format("metadata: from {} refused: {}", who(*device_id), why);
        entry.fields.emplace_back("refused", why);
        journal_.record(entry);
        return;
    }
    entry.status = 200;
    entry.fields.emplace_back("file_name", file->filename.value_or(""));
    entry.fields.emplace_back("content_type", file->content_type);
    entry.fields.emplace_back("size", static_cast<std::uint64_t>(file->content.size()));
    entry.line = fmt::format("metadata: {} uploaded \"{}\", {} bytes ({})", who(*device_id),
                             file->filename.value_or(""), file->content.size(), file->content_type);
    journal_.record(entry);
}

void Routes::file(const httplib::Request& req, httplib::Response& res) {
    // Without --files these paths behave like any unknown one, and are recorded under that kind.
    if (!settings_.files) {
        unknown(req, res);
        return;
    }
    // serve_file fills the response and returns the entry to record. matches[1] is the text that
    // the route's (.+) captured after "/files/".
    journal_.record(serve_file(*settings_.files, req.matches[1].str(), req, res));
}

void Routes::unknown(const httplib::Request& req, httplib::Response& res) {
    res.status = 404;
    journal_.record(
        Entry{"unknown", req.method, req.path, 404, fmt::format("unknown: {} {}", req.method, req.path), {}});
}

}  // namespace

void add_routes(httplib::Server& server, const ServerSettings& settings, Devices& devices, Journal& journal) {
    // The handlers copy this pointer, so the object lives as long as the server keeps any of them,
    // long after this function has returned.
    auto routes = std::make_shared<Routes>(settings, devices, journal);
    // httplib would parse the upload itself and refuse the agent's layout
    // (see multipart.hpp); without a Content-Type it keeps the body raw. The
    // request object is httplib's own, only lent as const.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
        if (req.method == "POST" && req.path == "/metadata") {
            auto& headers = const_cast<httplib::Request&>(req).headers;
            // The type is copied before it is erased, as it names the boundary that
            // parse_multipart needs. If the client sent none, the copy is empty and the upload is
            // refused with 400.
            headers.emplace(kMultipartType, req.get_header_value("Content-Type"));
            headers.erase("Content-Type");
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Wraps a method of Routes as an httplib handler that also sets the flag, so a new route
    // should be registered through it; otherwise the logger would record its requests a second
    // time.
    const auto route = [routes](void (Routes::*handler)(const httplib::Request&, httplib::Response&)) {
        return [routes, handler](const httplib::Request& req, httplib::Response& res) {
            ((*routes).*handler)(req, res);
            // Set after the handler returns, so one that throws leaves it false and the logger
            // records the request.
            t_handled = true;
        };
    };
    // httplib answers some requests itself before any route runs (a Range it
    // cannot parse, a body over the size limit, a malformed request); they
    // are recorded too, so every request received shows up.
    server.set_logger([&journal](const httplib::Request& req, const httplib::Response& res) {
        if (!t_handled) {
            journal.record(Entry{"http",
                                 req.method,
                                 req.path,
                                 res.status,
                                 fmt::format("http: {} {} answered by the HTTP layer", req.method, req.path),
                                 {}});
        }
        // A thread serves many requests, so the flag must be cleared here; otherwise the next
        // request answered by httplib itself on this thread would go unrecorded.
        t_handled = false;
    });
    server.Post("/enroll", route(&Routes::enroll));
    server.Get("/identity", route(&Routes::identity));
    server.Get("/manifest", route(&Routes::manifest));
    server.Post("/update_events", route(&Routes::update_event));
    server.Post("/metadata", route(&Routes::metadata));
    // httplib also sends HEAD requests to the Get routes, so this one serves both methods.
    server.Get("/files/(.+)", route(&Routes::file));
    const auto unknown = route(&Routes::unknown);
    // httplib takes the first pattern that matches in the order of registration, so these
    // catch-alls must stay last or they would hide the routes above. A method without one here,
    // such as OPTIONS, is answered by httplib and recorded by the logger.
    server.Get(".*", unknown)
        .Post(".*", unknown)
        .Put(".*", unknown)
        .Delete(".*", unknown)
        .Patch(".*", unknown);
}

}  // namespace qor::devapi
