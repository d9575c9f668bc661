// The logging facade. `QOR_LOG(level, target, format, args...)` checks the
// process-wide maximum level before the message is formatted; the logger
// writes whole lines ("!! ", "~~ ", ".. ") to stderr and the optional log
// file under one lock. Safe to call from every thread.
//
// Log format of values: debug renderings of the configuration, the command
// line and manifests write an optional value as `Some(value)` or `None`, and
// a failed result as `Err(error)`. These forms are part of the log format
// that users and their tools read, so they stay as they are; the renderers
// (config/, manifest/, the fetch and post-reboot lines) all follow them.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qor::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Case-insensitive "error", "warn", "info", "debug", "trace"; "off" and
// anything else give nullopt.
[[nodiscard]] std::optional<Level> parse_level(std::string_view text);

void set_max_level(Level level);
[[nodiscard]] Level max_level();
[[nodiscard]] inline bool enabled(Level level) {
    return level <= max_level() && level != Level::Off;
}

// Creates (truncates) the log file; an uncreatable file is silently ignored.
void open_log_file(const std::string& path);

// Writes one record (used by the macro; the target is not shown).
void write(Level level, std::string_view target, std::string_view message);

// A transient line at the bottom of a terminal (a download's progress):
// redrawn in place with a carriage return, taken off before each log line
// and drawn again below it, so a log line never lands inside it. It goes to
// stderr only, never to the log file; callers draw it only on a terminal.
void show_status_line(std::string_view text);
// Leaves the status line's last text on screen and moves to the next line.
void end_status_line();

// An optional value as log lines show it: `Some({render(value)})` or `None`.
template <class T, class Render>
[[nodiscard]] std::string debug_optional(const std::optional<T>& value, const Render& render) {
    return value ? fmt::format("Some({})", render(*value)) : std::string("None");
}

// Test hook: every record that passes the level check also goes here.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_observer(Observer observer);

}  // namespace qor::log

#define QOR_LOG(level, target, ...)                                           \
    do {                                                                      \
        if (::qor::log::enabled(level)) {                                     \
            ::qor::log::write((level), (target), ::fmt::format(__VA_ARGS__)); \
        }                                                                     \
    } while (0)

#define QOR_ERROR(target, ...) QOR_LOG(::qor::log::Level::Error, target, __VA_ARGS__)
#define QOR_WARN(target, ...) QOR_LOG(::qor::log::Level::Warn, target, __VA_ARGS__)
#define QOR_INFO(target, ...) QOR_LOG(::qor::log::Level::Info, target, __VA_ARGS__)
#define QOR_DEBUG(target, ...) QOR_LOG(::qor::log::Level::Debug, target, __VA_ARGS__)
#define QOR_TRACE(target, ...) QOR_LOG(::qor::log::Level::Trace, target, __VA_ARGS__)
