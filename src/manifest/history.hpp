// The device's short history: one JSON line per status change in
// "history.jsonl" in the persistent directory, the last kHistoryLines of
// them. Rewritten whole and flushed (temporary file and rename) with every
// change, so a crash leaves the old or the new history. Holds no secret:
// release id, version, status, time and a failure's top-level message, with
// the query of any URL in that message left out.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/update_status.hpp"

namespace qor::config {
struct Config;
}

namespace qor::manifest {

struct ManifestInfo;

inline constexpr std::string_view kHistoryFile = "history.jsonl";
inline constexpr std::size_t kHistoryLines = 100;

struct HistoryEntry {
    std::string time;  // UTC, "2025-01-31T12:00:00Z"
    std::optional<std::string> id;
    std::optional<std::uint32_t> version;
    std::string status;
    std::optional<std::string> error;
};

// The entry for a status change; `release` is null for a status without a
// release, `failure` null unless the change records a failure.
[[nodiscard]] HistoryEntry history_entry(std::time_t now, UpdateStatus status, const ManifestInfo* release,
                                         const Error* failure);

// Appends `entry` to the history file of `config`, keeping the last
// kHistoryLines. A repeat of the newest entry (the same status of the same
// release, as an inhibited or unreachable device records every cycle) is
// not added again. Errors name the file.
[[nodiscard]] Result<void> append_history(const config::Config& config, const HistoryEntry& entry);

// append_history of the entry for now; a failure is logged at warn level,
// never returned: the history must not stop a status change.
void record_history(const config::Config& config, UpdateStatus status, const ManifestInfo* release,
                    const Error* failure);

// The file's lines, oldest first; a line that does not parse is skipped.
[[nodiscard]] std::vector<HistoryEntry> parse_history(std::string_view text);
// One compact JSON line, without the line feed.
[[nodiscard]] std::string serialize_history_entry(const HistoryEntry& entry);

}  // namespace qor::manifest
