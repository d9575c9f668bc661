// The download progress line: its text, its redraw rate, and how the logger
// keeps log lines out of it.
#include "core/progress.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace qor::progress {
namespace {

using std::chrono::milliseconds;
// 64-bit, so that products such as the 10 GiB in the table do not overflow.
constexpr std::uint64_t kMiB = std::uint64_t{1024} * 1024;

struct RenderCase {
    const char* what;
    std::string name;
    std::uint64_t done;
    std::uint64_t total;
    milliseconds elapsed;
    // Terminal width; the rows with 0 are not shortened.
    std::size_t columns;
    std::string line;
};

TEST(ProgressLineText, Render) {
    const RenderCase cases[] = {
        {"start, no rate yet", "app.bin", 0, 12 * kMiB, milliseconds(0), 0,
         "app.bin  0 B / 12.0 MiB    0%  --/s  --:-- left"},
        {"a quarter in two seconds", "app.bin", 3 * kMiB, 12 * kMiB, milliseconds(2000), 0,
         "app.bin  3.0 MiB / 12.0 MiB   25%  1.5 MiB/s  0:06 left"},
        {"complete: how long it took, not 0:00 left", "app.bin", 12 * kMiB, 12 * kMiB, milliseconds(4000), 0,
         "app.bin  12.0 MiB / 12.0 MiB  100%  3.0 MiB/s  done in 0:04"},
        {"percent floors, time left rounds up", "f", 999, 1000, milliseconds(1000), 0,
         "f  999 B / 1000 B   99%  999 B/s  0:01 left"},
        {"hours left", "os.img", kMiB, kMiB * 1024 * 10, milliseconds(1000), 0,
         "os.img  1.0 MiB / 10.0 GiB    0%  1.0 MiB/s  2:50:39 left"},
        {"a crawl: time left capped", "c", 1, std::uint64_t{1} << 62, milliseconds(1'000'000'000), 0,
         "c  1 B / 4096.0 PiB    0%  0 B/s  999:59:59 left"},
        {"empty file", "e", 0, 0, milliseconds(5), 0, "e  0 B / 0 B  100%  --/s  --:-- left"},
        {"control characters cannot steer the terminal", "evil\x1b[2J\xc2\x9bx\r", 0, 4, milliseconds(0), 0,
         "evil?[2J?x?  0 B / 4 B    0%  --/s  --:-- left"},
        {"long name shortened to the terminal", "a-very-long-file-name.bin", 0, 4, milliseconds(0), 46,
         "a-very-...  0 B / 4 B    0%  --/s  --:-- left"},
        {"shortened on a character boundary", "\xc3\xa9\xc3\xa9\xc3\xa9", 0, 4, milliseconds(0), 41,
         "\xc3\xa9...  0 B / 4 B    0%  --/s  --:-- left"},
    };
    for (const RenderCase& c : cases) {
        const std::string line = render_line(c.name, c.done, c.total, c.elapsed, c.columns);
        EXPECT_EQ(line, c.line) << c.what;
        if (c.columns > 0) {
            // The line stays below the width, because a wrapped line could not be redrawn in place
            // with `\r`.
            EXPECT_LT(line.size(), c.columns) << c.what;
        }
    }
}

// The steps at 0 and 260 ms are drawn; those at 100 and 300 ms come too soon after a drawing. At
// 310 ms the transfer is complete and is drawn despite the interval. At 900 ms nothing has
// changed, so no fourth line appears.
TEST(ProgressLineRedraw, AtMostEveryIntervalButAlwaysTheLastState) {
    // The lambda reads this variable by reference, so the test sets the time without sleeping.
    auto now = std::chrono::steady_clock::time_point{};
    std::vector<std::string> drawn;
    int ended = 0;
    {
        ProgressLine line(
            "f", 0, [&now] { return now; }, [&drawn](std::string_view text) { drawn.emplace_back(text); },
            [&ended] { ++ended; });
        const std::pair<int, std::uint64_t> steps[] = {
            {0, 0}, {100, 10}, {260, 20}, {300, 30}, {310, 100}, {900, 100},
        };
        for (const auto& [at, done] : steps) {
            now = std::chrono::steady_clock::time_point{} + milliseconds(at);
            line.update(done, 100);
        }
        // Reaching 100% does not end the line; the destructor does, which is why the count is 1
        // after the block.
        EXPECT_EQ(ended, 0);
    }
    ASSERT_EQ(drawn.size(), 3U);
    EXPECT_NE(drawn[0].find("  0%"), std::string::npos) << drawn[0];
    EXPECT_NE(drawn[1].find(" 20%"), std::string::npos) << drawn[1];
    EXPECT_NE(drawn[2].find("100%"), std::string::npos) << drawn[2];
    EXPECT_EQ(ended, 1);

    // A download that never reported anything leaves nothing to end.
    {
        ProgressLine unused("g", 0, [&now] { return now; }, [](std::string_view) {}, [&ended] { ++ended; });
    }
    EXPECT_EQ(ended, 1);
}

// Points fd 2 at a file for the test's lifetime.
class StderrToFile {
public:
    // The original stderr has to be duplicated first, because dup2 then replaces descriptor 2.
    explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)), path_(path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // A copy would restore and close the same saved descriptor a second time.
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;
    ~StderrToFile() { restore(); }
    // Puts stderr back and returns what was captured. saved_ becomes -1, so the destructor's later
    // call leaves the descriptors alone.
    std::string restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
        return test::read_file(path_);
    }

private:
    int saved_;
    std::string path_;
};

TEST(StatusLine, LogLinesAreWrittenAroundItNeverInsideIt) {
    test::TempDir dir;
    // The log level outlives this test, so it is remembered here and put back for later ones.
    const log::Level level = log::max_level();
    log::set_max_level(log::Level::Info);
    // Declared after dir and so destroyed before it, while the file that restore reads still
    // exists.
    StderrToFile capture(dir.file("stderr"));
    log::show_status_line("f  10%");
    QOR_INFO("qor", "hello");
    log::show_status_line("f  20%");
    log::end_status_line();
    log::end_status_line();
    QOR_INFO("qor", "after");
    const std::string err = capture.restore();
    log::set_max_level(level);
    EXPECT_EQ(err,
              "\rf  10%\x1b[K"            // drawn
              "\r\x1b[K.. hello\nf  10%"  // taken off, the log line, drawn again below
              "\rf  20%\x1b[K"            // redrawn in place
              "\n"                        // ended once
              ".. after\n");              // nothing left to take off
}

}  // namespace
}  // namespace qor::progress
