/*
 * Turns byte counts and elapsed time into a one-line download status and limits how often it is
 * redrawn. Each accepted update passes through render_line, which builds the figures first and
 * then fits the name into the columns left over. The first update fixes the byte count that rates
 * are measured from, and the first one with done at or past total draws the final line, after
 * which updates are ignored. The destructor ends the line if one was drawn.
 */
#include "core/progress.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/text.hpp"

namespace qor::progress {
namespace {

std::string format_bytes(std::uint64_t bytes) {
    if (bytes < 1024) {
        return fmt::format("{} B", bytes);
    }
    static constexpr std::array<std::string_view, 5> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB"};
    auto value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // Stops at the last unit, so larger counts just grow within PiB. 1536 bytes gives "1.5 KiB".
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

unsigned percent(std::uint64_t done, std::uint64_t total) {
    // Also covers a total of zero, which would otherwise be a division by zero below.
    if (done >= total) {
        return 100;
    }
    // Floor, so 100% shows only once everything is there.
    const auto share = static_cast<long double>(done) * 100.0L / static_cast<long double>(total);
    return std::min(99U, static_cast<unsigned>(share));
}

std::string format_duration(std::uint64_t seconds) {
    // Caps the text at 999:59:59, which bounds its width; 3661 seconds gives "1:01:01".
    seconds = std::min<std::uint64_t>(seconds, 999ULL * 3600 + 3599);
    if (seconds < 3600) {
        return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
    }
    return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

// Rate and time left from the average of this run's bytes since its start;
// "--" until there is one. A finished download shows how long it took.
std::string rate_and_eta(std::uint64_t done, std::uint64_t total, std::chrono::milliseconds elapsed,
                         std::uint64_t resumed_from) {
    // The comparison keeps the unsigned subtraction from wrapping if done falls below the starting
    // count.
    const std::uint64_t fetched = done > resumed_from ? done - resumed_from : 0;
    if (fetched == 0 || elapsed.count() <= 0) {
        return "--/s  --:-- left";
    }
    const double rate = static_cast<double>(fetched) * 1000.0 / static_cast<double>(elapsed.count());
    if (done >= total) {
        // Rounds up to whole seconds, so 1500 ms shows as "0:02".
        const auto took = static_cast<std::uint64_t>((elapsed.count() + 999) / 1000);
        return fmt::format("{}/s  done in {}", format_bytes(static_cast<std::uint64_t>(rate)),
                           format_duration(took));
    }
    const std::uint64_t left = total - done;
    // Clamped before the conversion: a crawl could give more seconds than fit.
    const auto eta = static_cast<std::uint64_t>(std::min(static_cast<double>(left) / rate + 0.999, 1e9));
    return fmt::format("{}/s  {} left", format_bytes(static_cast<std::uint64_t>(rate)), format_duration(eta));
}

// At most `budget` bytes, cut on a character boundary, "..." marking the cut.
std::string shortened(std::string name, std::size_t budget) {
    if (name.size() <= budget) {
        return name;
    }
    static constexpr std::string_view kEllipsis = "...";
    // No room for text plus the mark, so only as many dots as fit are returned.
    if (budget <= kEllipsis.size()) {
        return std::string(kEllipsis.substr(0, budget));
    }
    std::size_t cut = budget - kEllipsis.size();
    // name[cut] is the first byte dropped; while it is a UTF-8 continuation byte, the cut would
    // split a character, so it moves back.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xc0) == 0x80) {
        --cut;
    }
    name.resize(cut);
    return name + std::string(kEllipsis);
}

}  // namespace

std::string render_line(std::string_view name, std::uint64_t done, std::uint64_t total,
                        std::chrono::milliseconds elapsed, std::size_t columns, std::uint64_t resumed_from) {
    const std::string tail =
        fmt::format("  {} / {}  {:>3}%  {}", format_bytes(done), format_bytes(total), percent(done, total),
                    rate_and_eta(done, total, elapsed, resumed_from));
    std::string shown = terminal_safe(name);  // a manifest's name must not steer the terminal
    if (columns > 0) {
        // One column stays free at the right edge. With 80 columns and a 45-byte tail the name
        // gets 34 bytes; the tail itself is never cut. Zero columns means no limit.
        shown = shortened(std::move(shown), columns - 1 > tail.size() ? columns - 1 - tail.size() : 0);
    }
    return shown + tail;
}

// An empty draw or end falls back to the log's status line, but clock has no fallback and is
// called here, so it must be callable and initialized before start_.
ProgressLine::ProgressLine(std::string name, std::size_t columns, Clock clock, Draw draw, End end)
    : name_(std::move(name)),
      columns_(columns),
      clock_(std::move(clock)),
      draw_(draw ? std::move(draw) : Draw(&log::show_status_line)),
      end_(end ? std::move(end) : End(&log::end_status_line)),
      start_(clock_()) {}

ProgressLine::~ProgressLine() {
    if (drawn_) {
        end_();
    }
}

void ProgressLine::update(std::uint64_t done, std::uint64_t total) {
    const auto now = clock_();
    const bool last = done >= total;
    // The first and the completing update skip the interval check, so even a very short download
    // shows its final state.
    if (complete_ || (drawn_ && !last && now - last_draw_ < kRedrawInterval)) {
        return;
    }
    if (!drawn_) {
        // A resumed download starts past zero; the rate counts this run only.
        resumed_from_ = done;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_);
    draw_(render_line(name_, done, total, elapsed, columns_, resumed_from_));
    drawn_ = true;
    complete_ = last;
    last_draw_ = now;
}

}  // namespace qor::progress
