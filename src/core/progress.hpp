// One download's progress line on a terminal: name, bytes so far / total,
// percent, rate and time left, redrawn in place at most every
// `kRedrawInterval` through the logger's status line (so log lines never
// land inside it). Only for a terminal: callers decide whether to make one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace qor::progress {

inline constexpr std::chrono::milliseconds kRedrawInterval{250};

// "app.bin  3.0 MiB / 12.0 MiB   25%  1.5 MiB/s  0:06 left", and at the end
// "... 100%  3.0 MiB/s  done in 0:04". The rate counts the bytes after
// `resumed_from`, those of this run. Control
// characters in `name` become '?'; with `columns` known (non-zero) the name
// is shortened so the line stays within columns - 1, as a line that fills
// the last column wraps and breaks the redraw.
[[nodiscard]] std::string render_line(std::string_view name, std::uint64_t done, std::uint64_t total,
                                      std::chrono::milliseconds elapsed, std::size_t columns,
                                      std::uint64_t resumed_from = 0);

class ProgressLine {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Draw = std::function<void(std::string_view line)>;
    using End = std::function<void()>;

    // By default draws with log::show_status_line and ends with
    // log::end_status_line.
    ProgressLine(
        std::string name, std::size_t columns, Clock clock = [] { return std::chrono::steady_clock::now(); },
        Draw draw = {}, End end = {});
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // Ends the line, if it was ever drawn.
    ~ProgressLine();

    // Draws the first call, the last (done == total), and otherwise only
    // when kRedrawInterval has passed since the last drawing.
    void update(std::uint64_t done, std::uint64_t total);

private:
    std::string name_;
    std::size_t columns_;
    Clock clock_;
    Draw draw_;
    End end_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    std::uint64_t resumed_from_ = 0;
    bool drawn_ = false;
    bool complete_ = false;
};

}  // namespace qor::progress
