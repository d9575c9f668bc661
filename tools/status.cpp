/*
 * Gathers what the agent's persistent directory says about a device and prints it as text, as JSON
 * or as a list of status changes. The configuration names the directory, read_status() fills one
 * DeviceStatus from it, and the printers then work from that struct alone. A malformed state or
 * manifest file becomes a warning, while a failed read ends the run with an error. The text, the
 * JSON and the exit status all ask is_installed_copy() whether the tentative manifest is still an
 * update, so they agree with each other.
 */
#include "status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "downloader/downloader.hpp"
#include "downloader/resume.hpp"
#include "manifest/history.hpp"
#include "manifest/manifest.hpp"
#include "manifest/read.hpp"
#include "platform/lock.hpp"
#include "platform/read_only.hpp"
#include "transaction/store.hpp"

namespace qor::tools {
namespace {

constexpr std::string_view kInhibitMarker = "MORVANE_INHIBIT_UPDATE";

struct ResumeEntry {
    std::string name;
    std::string install_location;
    std::uint64_t staged_bytes = 0;
    std::uint64_t total_bytes = 0;
};

// The defaults stand for files that are not there; read_status changes only what it finds. An
// empty installed or tentative also covers a manifest that was refused, and then warnings holds
// the reason.
struct DeviceStatus {
    // False until the agent has made its persistent directory.
    bool has_state = true;
    // Whether an agent holds the directory now.
    platform::LockState agent = platform::LockState::Free;
    std::optional<std::string> device_id;
    std::optional<manifest::ManifestInfo> installed;
    std::optional<manifest::ManifestInfo> tentative;
    std::size_t queued_reports = 0;
    bool inhibited = false;
    std::vector<ResumeEntry> resume;
    std::vector<manifest::HistoryEntry> history;
    std::vector<std::string> warnings;
};

// A release that reached Pass leaves its Started copy in manifest.tentative:
// that one is the installed release, not an update under way.
bool is_installed_copy(const DeviceStatus& s) {
    // Both id and version must agree: with version 3 installed, a Started manifest of the same id
    // at version 4 is a real update. A tentative manifest in another status, such as
    // PendingReboot, is not taken for a copy even when both agree.
    return s.tentative && s.installed && s.tentative->status == UpdateStatus::Started &&
           s.tentative->id == s.installed->id && s.tentative->version == s.installed->version;
}

std::string agent_text(platform::LockState agent) {
    switch (agent) {
    case platform::LockState::Held:
        return "yes";
    case platform::LockState::Free:
        return "no";
    case platform::LockState::Unknown:
        break;
    }
    return "unknown (the lock file cannot be read)";
}

bool in_progress(const DeviceStatus& s) {
    // A tentative manifest without a status is not an update, and the installed copy has to be
    // ruled out first because its status is Started too.
    if (!s.tentative || !s.tentative->status || is_installed_copy(s)) {
        return false;
    }
    const UpdateStatus status = *s.tentative->status;
    return status == UpdateStatus::Started || status == UpdateStatus::PendingRestart ||
           status == UpdateStatus::PendingReboot;
}

// The same distinctions as explain_tentative, for scripts.
std::string_view tentative_phase(const DeviceStatus& s) {
    // The empty string means there is no phase to tell; release_json writes it as null.
    if (!s.tentative || !s.tentative->status) {
        return "";
    }
    if (is_installed_copy(s)) {
        return "installed";
    }
    switch (*s.tentative->status) {
    case UpdateStatus::Started:
        return "installing";
    case UpdateStatus::PendingRestart:
        return "deferred";
    case UpdateStatus::PendingReboot:
        return "waiting_for_restart";
    case UpdateStatus::Pass:
        return "installed";
    default:
        return "ended";
    }
}

std::string_view explain_tentative(const DeviceStatus& s) {
    if (!s.tentative || !s.tentative->status) {
        return "";
    }
    if (is_installed_copy(s)) {
        return "finished: the installed release";
    }
    switch (*s.tentative->status) {
    case UpdateStatus::Started:
        return "being installed, or cut short: the agent carries on at its next cycle";
    case UpdateStatus::PendingRestart:
        return "downloaded and deferred: the agent installs it at its next cycle";
    case UpdateStatus::PendingReboot:
        return "installed, waits for a restart of the device or of the agent";
    default:
        return "";
    }
}

// Downloads cut short that the agent will go on with: a resume record of a
// file of the release in progress, made for that very entry.
std::vector<ResumeEntry> find_resume_data(const manifest::ManifestInfo& release) {
    std::vector<ResumeEntry> found;
    for (const manifest::FileEntry& entry : release.files) {
        // The search starts from the manifest's entries, so a staged file that no entry points to
        // is not reported.
        const std::string staging = manifest::staging_path(entry);
        const auto record = downloader::read_resume_record(staging);
        if (record && downloader::record_matches(*record, entry)) {
            found.push_back({entry.name, entry.install_location, record->offset, record->size});
        }
    }
    return found;
}

// Joins the messages in the order of the chain, so that two of them, a and b, become "a: b"; the
// first gets no separator because text is still empty.
std::string one_line(const Error& error) {
    std::string text;
    for (const std::string& message : error.chain()) {
        text += (text.empty() ? "" : ": ") + message;
    }
    return text;
}

// A file the agent would refuse and start over without is a warning, not
// an error: the agent itself carries on.
Result<std::optional<manifest::ManifestInfo>> read_manifest_file(const platform::ReadOnlyDir& dir,
                                                                 const std::string& name,
                                                                 std::vector<std::string>& warnings) {
    auto text = dir.read(name, manifest::kMaxManifestFile);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    // Three outcomes leave this function: an error when the read failed, an empty optional when
    // there is no manifest to show, and the manifest itself. A missing body adds no warning, since
    // a device may simply have no such file; a refused one does.
    const std::optional<std::string>& body = *text;
    if (!body) {
        return std::optional<manifest::ManifestInfo>();
    }
    if (!is_utf8(*body)) {
        warnings.push_back(name + " is not valid UTF-8; the agent ignores it");
        return std::optional<manifest::ManifestInfo>();
    }
    auto info = manifest::parse_manifest(*body);
    if (!info) {
        warnings.push_back(
            fmt::format("{} is invalid; the agent ignores it: {}", name, one_line(info.error())));
        return std::optional<manifest::ManifestInfo>();
    }
    return std::optional<manifest::ManifestInfo>(std::move(*info));
}

Result<void> read_state(const platform::ReadOnlyDir& dir, DeviceStatus& out) {
    auto text = dir.read("state.json");
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    const std::optional<std::string>& body = *text;
    if (!body) {
        return {};
    }
    // Parsing goes into a local Persist so that a broken file cannot leave half its values in out:
    // device_id keeps the configured id and queued_reports stays 0.
    config::Persist persist;
    if (auto parsed = config::parse_state_json(*body, persist); !parsed) {
        out.warnings.push_back(
            fmt::format("state.json is invalid; the agent starts over with the configured credentials or "
                        "enrols again: {}",
                        one_line(parsed.error())));
        return {};
    }
    out.device_id = persist.device_id;
    out.queued_reports = persist.nw_reqs.size();
    return {};
}

// History keeps the status as text, so failures are found by prefix; an entry with an error counts
// whatever its status says.
bool is_failure(const manifest::HistoryEntry& entry) {
    return entry.error.has_value() || entry.status.starts_with("Fail") || entry.status.starts_with("Blocked");
}

std::optional<manifest::HistoryEntry> last_failure(const DeviceStatus& s) {
    // Searches backwards: with failures at positions 2 and 5 of the list, the one at 5 is
    // returned. The result is a copy.
    const auto found = std::find_if(s.history.rbegin(), s.history.rend(), is_failure);
    if (found == s.history.rend()) {
        return std::nullopt;
    }
    return *found;
}

// A missing directory is a device the agent has not run on; anything else
// in the way (a file, a directory that cannot be searched) is an error,
// not "no state".
Result<void> check_persistent_directory(const std::string& path) {
    std::error_code ec;
    const auto st = std::filesystem::status(path, ec);
    // The error_code overload reports trouble without throwing. For no_such_file_or_directory both
    // tests are passed over and the result is success; read_status then handles the absent
    // directory after open().
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(fmt::format("can't read persistent directory {}", qor::quoted(path)),
                    Error(ec.message()));
    }
    if (!ec && !std::filesystem::is_directory(st)) {
        return fail(fmt::format("persistent directory {} is not a directory", qor::quoted(path)));
    }
    return {};
}

// A failed read of the state, a manifest, the marker or the history returns at once instead of
// leaving a default in place, which would look like a fact about the device.
Result<DeviceStatus> read_status(const config::Config& config) {
    DeviceStatus out;
    // Until the agent has written its state, its first start takes these.
    out.device_id = config.device_id;
    if (auto usable = check_persistent_directory(config.persistent_directory); !usable) {
        return std::unexpected(std::move(usable.error()));
    }
    auto dir = platform::ReadOnlyDir::open(config.persistent_directory);
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    // The open succeeded but gave no directory: report a device without state and skip the files.
    // The device id set from the configuration is kept.
    if (!*dir) {
        out.has_state = false;
        return out;
    }
    const platform::ReadOnlyDir& persist_dir =
        **dir;  // NOLINT(bugprone-unchecked-optional-access): checked above
    out.agent = platform::probe_lock(
        platform::join(config.persistent_directory, std::string(transaction::kLockName)));
    if (auto state = read_state(persist_dir, out); !state) {
        return std::unexpected(std::move(state.error()));
    }
    auto installed = read_manifest_file(persist_dir, "manifest.current", out.warnings);
    if (!installed) {
        return std::unexpected(std::move(installed.error()));
    }
    out.installed = std::move(*installed);
    auto tentative = read_manifest_file(persist_dir, "manifest.tentative", out.warnings);
    if (!tentative) {
        return std::unexpected(std::move(tentative.error()));
    }
    out.tentative = std::move(*tentative);
    auto inhibited = persist_dir.has(std::string(kInhibitMarker));
    if (!inhibited) {
        return std::unexpected(std::move(inhibited.error()));
    }
    out.inhibited = *inhibited;
    if (out.tentative) {
        out.resume = find_resume_data(*out.tentative);
    }
    auto history = persist_dir.read(std::string(manifest::kHistoryFile));
    if (!history) {
        return std::unexpected(std::move(history.error()));
    }
    if (const std::optional<std::string>& text = *history; text) {
        out.history = manifest::parse_history(*text);
    }
    return out;
}

// Text from the device's files must not steer the terminal: an id of plain
// printable ASCII as it is, anything else quoted with escapes.
std::string shown(std::string_view text) {
    // The accepted range is '!' to '~'. Bytes from 0x80 up fail whether char is signed or not: as
    // negative values they are below the space, as positive ones above 0x7f. An empty text is
    // quoted so that it stays visible, and a quote mark forces quoting so that a plain id can't
    // pass for a quoted one.
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(),
                                                    [](char c) { return c > ' ' && c < '\x7f' && c != '"'; });
    return plain ? std::string(text) : qor::quoted(text);
}

std::string describe_release(const std::optional<manifest::ManifestInfo>& release,
                             std::string_view note = {}) {
    if (!release) {
        return "none";
    }
    std::string text =
        fmt::format("{}, version {}, {}, status {}", shown(release->id), release->version,
                    qor::quoted(release->name), release->status ? to_string(*release->status) : "none");
    if (!note.empty()) {
        text += fmt::format(" ({})", note);
    }
    return text;
}

// Rounds down, so 2 of 3 gives 66 and 999 of 1000 gives 99; 100 appears only once part has reached
// whole. A whole of 0 gives 0 instead of a division by zero. The product fits 64 bits up to about
// 1.8e17 bytes.
unsigned percent(std::uint64_t part, std::uint64_t whole) {
    return whole == 0 ? 0 : static_cast<unsigned>(part * 100 / whole);
}

// The version prints as 0 when an entry has an id but no version. The error text goes through
// terminal_safe rather than quoted, as running text after the colon.
std::string describe_change(const manifest::HistoryEntry& e) {
    std::string text =
        e.id ? fmt::format("{}, version {}", shown(*e.id), e.version.value_or(0)) : "no release";
    text += fmt::format(", status {} at {}", shown(e.status), shown(e.time));
    if (e.error) {
        text += ": " + terminal_safe(*e.error);
    }
    return text;
}

void print_line(std::string_view label, const std::string& value) {
    // The longest label used here, "update in progress:", has 19 characters with its colon, so the
    // shorter ones are padded and the values line up in column 21.
    std::printf("%-19.*s %s\n", static_cast<int>(label.size()), label.data(), value.c_str());
}

void print_text(const DeviceStatus& s) {
    const auto line = print_line;
    line("device id:", s.device_id ? shown(*s.device_id) : "none (not enrolled yet)");
    // Stops before the other lines, whose defaults would read as findings, such as "no" for a
    // running agent.
    if (!s.has_state) {
        std::printf("no state yet: the agent has not run with this configuration\n");
        return;
    }
    line("installed:", describe_release(s.installed));
    line("tentative:", describe_release(s.tentative, explain_tentative(s)));
    line("update in progress:", in_progress(s) ? "yes" : "no");
    line("agent running:", agent_text(s.agent));
    line("queued reports:", std::to_string(s.queued_reports));
    line("updates inhibited:", s.inhibited ? "yes" : "no");
    if (s.resume.empty()) {
        line("resume data:", "none");
    }
    for (const ResumeEntry& r : s.resume) {
        line("resume data:",
             fmt::format("{}, {} of {} bytes ({}%) staged for {}", qor::quoted(r.name), r.staged_bytes,
                         r.total_bytes, percent(r.staged_bytes, r.total_bytes),
                         qor::quoted(r.install_location)));
    }
    const auto failure = last_failure(s);
    line("last failure:", failure ? describe_change(*failure) : "none recorded");
    for (const std::string& warning : s.warnings) {
        std::printf("warning: %s\n", terminal_safe(warning).c_str());
    }
}

// Text as a JSON string of valid UTF-8 (bad bytes from the device's files
// replaced), so the output always parses.
std::string text_json(std::string_view text) {
    std::string out;
    json::write_string(out, utf8_lossy(text));
    return out;
}

// One JSON object, its members written in the order given.
class JsonObject {
public:
    JsonObject& text(std::string_view name, std::string_view value) { return raw(name, text_json(value)); }
    JsonObject& text_or_null(std::string_view name, const std::optional<std::string>& value) {
        return value ? text(name, *value) : raw(name, "null");
    }
    JsonObject& number(std::string_view name, std::uint64_t value) {
        return raw(name, std::to_string(value));
    }
    JsonObject& boolean(std::string_view name, bool value) { return raw(name, value ? "true" : "false"); }
    // A value written already: an object, an array, null or a string.
    JsonObject& raw(std::string_view name, std::string_view value) {
        key(name) += value;
        return *this;
    }
    [[nodiscard]] std::string done() const { return out_ + "}"; }

private:
    std::string& key(std::string_view name) {
        // out_ starts as a lone brace, so a size above 1 means a member is already there: the
        // first key follows the brace directly, the second gets a comma.
        out_ += out_.size() > 1 ? "," : "";
        json::write_string(out_, name);
        out_ += ':';
        return out_;
    }

    std::string out_ = "{";
};

// Each item rendered by `render`, as a JSON array.
template <class Items, class Render>
std::string json_array(const Items& items, const Render& render) {
    std::string out = "[";
    for (const auto& item : items) {
        // The same size test as in JsonObject::key. It relies on render returning at least one
        // character, or the comma after a first item would be left out.
        out += out.size() > 1 ? "," : "";
        out += render(item);
    }
    return out + "]";
}

// The release's members; `phase` too when given (for the tentative release).
std::string release_json(const std::optional<manifest::ManifestInfo>& release,
                         std::optional<std::string_view> phase = std::nullopt) {
    if (!release) {
        return "null";
    }
    JsonObject object;
    object.text("id", release->id)
        .number("version", release->version)
        .text("name", release->name)
        .raw("status", release->status ? text_json(to_string(*release->status)) : "null");
    // Two kinds of empty: no phase given leaves the member out, as for the installed release,
    // while an empty phase writes null, as for a tentative manifest without a status.
    if (phase) {
        object.raw("phase", phase->empty() ? "null" : text_json(*phase));
    }
    return object.done();
}

// Differs from describe_change for missing data: a version that is not there is null here, not 0.
std::string change_json(const manifest::HistoryEntry& e) {
    return JsonObject()
        .text("time", e.time)
        .text_or_null("id", e.id)
        .raw("version", e.version ? std::to_string(*e.version) : "null")
        .text("status", e.status)
        .text_or_null("error", e.error)
        .done();
}

void print_json_document(const std::string& doc) {
    const std::string text = doc + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string resume_json(const ResumeEntry& r) {
    return JsonObject()
        .text("name", r.name)
        .text("install_location", r.install_location)
        .number("staged_bytes", r.staged_bytes)
        .number("total_bytes", r.total_bytes)
        .number("percent", percent(r.staged_bytes, r.total_bytes))
        .done();
}

void print_json(const DeviceStatus& s) {
    const auto failure = last_failure(s);
    // Three states need raw instead of boolean: null tells a script that the lock could not be
    // read, which is not the same as no agent.
    const std::string_view agent = s.agent == platform::LockState::Unknown ? "null"
                                   : s.agent == platform::LockState::Held  ? "true"
                                                                           : "false";
    print_json_document(JsonObject()
                            .text_or_null("device_id", s.device_id)
                            .boolean("has_state", s.has_state)
                            .raw("installed", release_json(s.installed))
                            .raw("tentative", release_json(s.tentative, tentative_phase(s)))
                            .boolean("update_in_progress", in_progress(s))
                            .raw("agent_running", agent)
                            .number("queued_reports", s.queued_reports)
                            .boolean("inhibited", s.inhibited)
                            .raw("resume", json_array(s.resume, resume_json))
                            .raw("last_failure", failure ? change_json(*failure) : "null")
                            .raw("warnings", json_array(s.warnings, text_json))
                            .done());
}

void print_history(const DeviceStatus& s, bool json) {
    // Comes before the tests for missing state so that a script gets an array in each case; with
    // no entries it is [].
    if (json) {
        print_json_document(json_array(s.history, change_json));
        return;
    }
    if (!s.has_state) {
        std::printf("no state yet: the agent has not run with this configuration\n");
    } else if (s.history.empty()) {
        std::printf("no history recorded\n");
    }
    for (const manifest::HistoryEntry& e : s.history) {
        std::printf("%s\n", describe_change(e).c_str());
    }
}

}  // namespace

int status(const std::string& config_path, bool json, bool history) {
    config::Args args;
    args.config = config_path;
    auto config = config::load_config_from(args);
    // A configuration error is turned into a Result<DeviceStatus>, so it is reported in the same
    // way as a failed read.
    auto found = config ? read_status(*config) : Result<DeviceStatus>(std::unexpected(config.error()));
    if (!found) {
        std::fprintf(stderr, "Error: %s\n", found.error().report().c_str());
        return kStatusError;
    }
    if (history) {
        print_history(*found, json);
    } else if (json) {
        print_json(*found);
    } else {
        print_text(*found);
    }
    // Output still in the buffer may fail to be written only now, for example on a full disk, and
    // the exit status must not then claim success.
    if (std::fflush(stdout) != 0) {
        return kStatusError;
    }
    // The exit status does not depend on the output form, so --json and --history return the same
    // code as the text.
    return in_progress(*found) ? kUpdateInProgress : kNothingInProgress;
}

}  // namespace qor::tools
