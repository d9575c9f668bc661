#include "core/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace qor::log {
namespace {

// The logger's process-wide parts: level, file and the line lock.
std::atomic<Level> g_max_level{Level::Error};
std::mutex g_line_lock;
int g_file_fd = -1;
Observer g_observer;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;  // write errors are ignored
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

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

void open_log_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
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
    write_all(STDERR_FILENO, line);
    if (g_file_fd >= 0) {
        write_all(g_file_fd, line);
    }
    if (g_observer) {
        g_observer(level, target, message);
    }
}

void set_observer(Observer observer) {
    std::lock_guard lock(g_line_lock);
    g_observer = std::move(observer);
}

}  // namespace qor::log
