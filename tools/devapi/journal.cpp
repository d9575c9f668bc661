/*
 * Formats an Entry twice, as a short line for people and as a JSON object on a line of its own,
 * and writes both under one lock. Journal::record takes the time once, builds both texts before it
 * locks, then writes and flushes them. Journal::say shares the lock and the escaping but leaves
 * the log file alone.
 */
#include "journal.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "core/json.hpp"
#include "platform/fs.hpp"

namespace qor::devapi {
namespace {

struct Now {
    std::string clock;  // HH:MM:SS, for people
    std::string iso;    // UTC with milliseconds, for the log
};

Now now() {
    const auto point = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(point);
    // The remainder is the part below a second: 1700000000045 ms gives 45, which {:03} below pads
    // to "045".
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(point.time_since_epoch()).count() % 1000;
    std::tm utc{};
    // gmtime_r fills the caller's own buffer, which matters because now() runs on several threads
    // before the lock is taken. Both texts come from this value, so the readable clock is UTC too,
    // not local time.
    gmtime_r(&seconds, &utc);
    char clock[16];
    char date[32];
    std::strftime(clock, sizeof clock, "%H:%M:%S", &utc);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &utc);
    return Now{clock, fmt::format("{}.{:03}Z", date, millis)};
}

void member(std::string& out, const std::string& key, const Entry::Value& value) {
    out += ',';
    json::write_string(out, key);
    out += ':';
    // Text is quoted and escaped; a number is written bare, so a reader of the log gets a JSON
    // number.
    if (const auto* text = std::get_if<std::string>(&value)) {
        json::write_string(out, *text);
    } else {
        out += std::to_string(std::get<std::uint64_t>(value));
    }
}

std::string json_line(const Entry& entry, const std::string& time) {
    std::string out = "{\"time\":";
    json::write_string(out, time);
    member(out, "kind", entry.kind);
    member(out, "method", entry.method);
    member(out, "path", entry.path);
    // Value has no int alternative, so the cast selects the numeric one.
    member(out, "status", static_cast<std::uint64_t>(entry.status));
    for (const auto& [key, value] : entry.fields) {
        member(out, key, value);
    }
    out += "}\n";
    return out;
}

// Values in the readable line come from clients: control characters are
// shown escaped so they cannot move the terminal's cursor or fake a line.
std::string printable(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Without the cast, UTF-8 bytes would be negative where char is signed and would be
        // escaped as control characters.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            out += fmt::format("\\x{:02x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

void write_stdout(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

Result<std::unique_ptr<Journal>> Journal::open(const std::optional<std::string>& events_log) {
    std::FILE* file = nullptr;
    if (events_log) {
        // "a" keeps the lines of earlier runs; "e" closes the descriptor in a program started by
        // exec.
        file = std::fopen(events_log->c_str(), "ae");
        if (file == nullptr) {
            return fail("can't open the events log " + *events_log, platform::os_error(errno));
        }
    }
    return std::unique_ptr<Journal>(new Journal(file));
}

void Journal::record(const Entry& entry) {
    const Now time = now();
    const std::string text = fmt::format("{} {} ({})\n", time.clock, printable(entry.line), entry.status);
    const std::string json = json_line(entry, time.iso);
    // One lock covers both outputs, so lines from different threads can't mix and both outputs
    // keep the same order.
    std::lock_guard guard(lock_);
    write_stdout(text);
    if (log_) {
        std::fwrite(json.data(), 1, json.size(), log_.get());
        std::fflush(log_.get());
    }
}

void Journal::say(const std::string& text) {
    std::lock_guard guard(lock_);
    write_stdout(printable(text) + "\n");
}

}  // namespace qor::devapi
