/*
 * Keeps a bounded log of update outcomes, one JSON object per line, in the persistent directory.
 * Recording builds an entry from the clock, the status, the release and the failure, then reads
 * the whole file back, appends the entry unless it repeats the newest one, and rewrites the file
 * atomically with the oldest surplus lines dropped. Reading is lenient, so a damaged line costs
 * that line and not the log. Serializing and parsing must agree on the key names, since each
 * rewrite passes old entries through both.
 */
#include "manifest/history.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "manifest/manifest.hpp"
#include "platform/fs.hpp"

namespace qor::manifest {
namespace {

// tm counts years from 1900 and months from 0, hence the two offsets: a `now` of 0 gives
// "1970-01-01T00:00:00Z".
std::string utc_time(std::time_t now) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ends_url(char c) {
    // isspace is undefined for a negative char, so bytes above 127 are cast first.
    return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '>';
}

// A signed download URL carries its credential in the query.
std::string without_url_queries(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t scheme = text.find("://", i);
        if (scheme == std::string_view::npos) {
            break;
        }
        std::size_t end = scheme;
        while (end < text.size() && !ends_url(text[end]) && text[end] != '?' && text[end] != '#') {
            ++end;
        }
        out.append(text.substr(i, end - i));
        while (end < text.size() && !ends_url(text[end])) {
            ++end;
        }
        i = end;
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

// A status layer's message is only the status name; the reason is below it.
std::string top_message(const Error& failure) {
    const Error* e = &failure;
    // Stops at the innermost error even if that is a status name too, so there is a message in
    // every case.
    while (e->cause() != nullptr && update_status_from_name(e->message())) {
        e = e->cause();
    }
    return without_url_queries(e->message());
}

// A member with an unknown key or an unexpected type is skipped, so a null id or version simply
// stays unset. An entry without a status is rejected as a whole.
std::optional<HistoryEntry> parse_line(std::string_view line) {
    auto doc = json::parse(line);
    if (!doc || doc->type != json::Value::Type::Object) {
        return std::nullopt;
    }
    HistoryEntry entry;
    for (const json::Member& m : doc->members()) {
        const json::Value& v = m.value;
        const bool text = v.type == json::Value::Type::String;
        if (m.key() == "time" && text) {
            entry.time = v.text();
        } else if (m.key() == "id" && text) {
            entry.id = v.text();
        } else if (m.key() == "version" && v.type == json::Value::Type::Unsigned) {
            if (auto n = json::as_u32(v)) {
                entry.version = *n;
            }
        } else if (m.key() == "status" && text) {
            entry.status = v.text();
        } else if (m.key() == "error" && text) {
            entry.error = v.text();
        }
    }
    if (entry.status.empty()) {
        return std::nullopt;
    }
    return entry;
}

// The time is left out on purpose: a repeat of the same outcome differs in nothing else.
bool same_change(const HistoryEntry& a, const HistoryEntry& b) {
    return a.id == b.id && a.version == b.version && a.status == b.status && a.error == b.error;
}

}  // namespace

HistoryEntry history_entry(std::time_t now, UpdateStatus status, const ManifestInfo* release,
                           const Error* failure) {
    HistoryEntry entry;
    entry.time = utc_time(now);
    entry.status = std::string(to_string(status));
    if (release != nullptr) {
        entry.id = release->id;
        entry.version = release->version;
    }
    if (failure != nullptr) {
        entry.error = top_message(*failure);
    }
    return entry;
}

// An absent id or version is written as null, while an absent error is omitted; parse_line reads
// both forms back as unset.
std::string serialize_history_entry(const HistoryEntry& entry) {
    std::string out = "{\"time\":";
    json::write_string(out, entry.time);
    out += ",\"id\":";
    if (entry.id) {
        json::write_string(out, *entry.id);
    } else {
        out += "null";
    }
    out += ",\"version\":";
    out += entry.version ? std::to_string(*entry.version) : "null";
    out += ",\"status\":";
    json::write_string(out, entry.status);
    if (entry.error) {
        out += ",\"error\":";
        json::write_string(out, *entry.error);
    }
    out += "}";
    return out;
}

std::vector<HistoryEntry> parse_history(std::string_view text) {
    std::vector<HistoryEntry> entries;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (auto entry = parse_line(line)) {
            entries.push_back(std::move(*entry));
        }
        // Ends the loop on a last line without a newline, after it was parsed; `end + 1` would
        // wrap to 0 here and remove nothing.
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return entries;
}

Result<void> append_history(const config::Config& config, const HistoryEntry& entry) {
    const std::string path = platform::join(config.persistent_directory, std::string(kHistoryFile));
    std::vector<HistoryEntry> entries;
    if (platform::exists(path)) {
        // A file that exists but can't be read ends the call, so its history is not replaced by a
        // single new entry.
        auto text = platform::read_file(path);
        if (!text) {
            return fail(fmt::format("can't read history {}", qor::quoted(path)), std::move(text.error()));
        }
        entries = parse_history(*text);
    }
    // Checked against the newest entry alone: A, A stays one line with the first time, while A, B,
    // A gives three.
    if (!entries.empty() && same_change(entries.back(), entry)) {
        return {};
    }
    entries.push_back(entry);
    // With one entry over the limit skip is 1 and the oldest goes; a file that was far over is
    // trimmed in one pass.
    const std::size_t skip = entries.size() > kHistoryLines ? entries.size() - kHistoryLines : 0;
    std::string out;
    for (std::size_t i = skip; i < entries.size(); ++i) {
        out += serialize_history_entry(entries[i]);
        out += '\n';
    }
    if (auto written = platform::write_file_atomic(path, out, 0644); !written) {
        return fail(fmt::format("can't write history {}", qor::quoted(path)), std::move(written.error()));
    }
    return {};
}

void record_history(const config::Config& config, UpdateStatus status, const ManifestInfo* release,
                    const Error* failure) {
    const HistoryEntry entry = history_entry(std::time(nullptr), status, release, failure);
    // A failure to keep the history is logged and goes no further, so the caller carries on as if
    // it had been written.
    if (auto kept = append_history(config, entry); !kept) {
        QOR_WARN("qor::manifest", "{}", kept.error().report());
    }
}

}  // namespace qor::manifest
