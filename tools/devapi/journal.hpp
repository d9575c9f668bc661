// What the server received: one readable line per request on standard output
// and, when a file is given, one JSON object per line appended to it. Safe to
// use from every handler thread; every line is flushed at once so a user (or a
// test) can follow along.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/c_deleter.hpp"
#include "core/error.hpp"

namespace qor::devapi {

struct Entry {
    using Value = std::variant<std::string, std::uint64_t>;

    std::string kind;  // "enroll", "identity", "manifest", "update_event", "metadata", "file", ...
    std::string method;
    std::string path;
    int status = 0;
    std::string line;                                   // the readable text, without time or status
    std::vector<std::pair<std::string, Value>> fields;  // extra JSON members, in order
};

class Journal {
public:
    // Appends to `events_log` when given (created when missing).
    [[nodiscard]] static Result<std::unique_ptr<Journal>> open(const std::optional<std::string>& events_log);

    void record(const Entry& entry);
    // A line on standard output only (start-up, warnings).
    void say(const std::string& text);

private:
    explicit Journal(std::FILE* log) : log_(log) {}

    std::mutex lock_;
    std::unique_ptr<std::FILE, CDeleter<&std::fclose>> log_;
};

}  // namespace qor::devapi
