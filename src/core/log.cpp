#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/write_fd.hpp"

namespace qor::log {
namespace {

// The logger's process-wide parts: level, file and the line lock. Every
// module logs, from every thread, through one macro; handing a logger down
// would thread it through every call for nothing. main sets it up once.
std::atomic<Level> g_max_level{Level::Error};
std::mutex g_line_lock;
int g_file_fd = -1;
Observer g_observer;
// The status line on screen, if any; guarded by g_line_lock.
std::string g_status_line;
bool g_status_shown = false;

// Back to column 0 and erase to the end of the line.
constexpr std::string_view kClearLine = "\r\x1b[K";

std::string_view prefix(Level level) {
    switch (level) {
    case Level::Error:
        return "!! ";
    case Level::Warn:
        return "~~ ";
    default:
        return ".. ";
    }
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"ERROR", Level::Error}, {"WARN", Level::Warn},   {"INFO", Level::Info},
        {"DEBUG", Level::Debug}, {"TRACE", Level::Trace},
    };
    for (const auto& [name, level] : kNames) {
        if (name.size() != text.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; i < name.size(); ++i) {
            char c = text[i];
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
            same = same && c == name[i];
        }
        if (same) {
            return level;
        }
    }
    return std::nullopt;
}

void set_max_level(Level level) {
    g_max_level.store(level);
}

Level max_level() {
    return g_max_level.load(std::memory_order_relaxed);
}

// A link at the path is refused rather than followed, and only a regular
// file is emptied: as root, following it would truncate whatever it names,
// and opening a FIFO would block. A refused file is skipped like one that
// cannot be created.
void open_log_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return;
    }
    std::lock_guard lock(g_line_lock);
    if (g_file_fd >= 0) {
        ::close(g_file_fd);
    }
    g_file_fd = fd;
}

void write(Level level, std::string_view target, std::string_view message) {
    std::string line;
    line.reserve(message.size() + 4);
    line += prefix(level);
    line += message;
    line += '\n';
    std::lock_guard lock(g_line_lock);
    // A line that cannot be written is lost: there is nowhere to report it.
    if (g_status_shown) {
        static_cast<void>(write_fd(STDERR_FILENO, std::string(kClearLine) + line + g_status_line));
    } else {
        static_cast<void>(write_fd(STDERR_FILENO, line));
    }
    if (g_file_fd >= 0) {
        static_cast<void>(write_fd(g_file_fd, line));
    }
    if (g_observer) {
        g_observer(level, target, message);
    }
}

void show_status_line(std::string_view text) {
    std::string draw;
    draw.reserve(text.size() + 8);
    draw += '\r';
    draw += text;
    draw += "\x1b[K";  // a shorter text leaves no tail of the longer one
    std::lock_guard lock(g_line_lock);
    g_status_line = text;
    g_status_shown = true;
    static_cast<void>(write_fd(STDERR_FILENO, draw));
}

void end_status_line() {
    std::lock_guard lock(g_line_lock);
    if (g_status_shown) {
        static_cast<void>(write_fd(STDERR_FILENO, "\n"));
    }
    g_status_line.clear();
    g_status_shown = false;
}

void set_observer(Observer observer) {
    std::lock_guard lock(g_line_lock);
    g_observer = std::move(observer);
}

}  // namespace qor::log
