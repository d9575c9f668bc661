// The download progress line of the real agent: drawn in place when its
// standard error is a terminal, absent from pipes and log files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "agent_fixture.hpp"

namespace qor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The rows a terminal ends up showing for `bytes`: carriage returns go back
// to the row's start, ESC [ K erases to its end, characters overwrite.
std::vector<std::string> screen_rows(const std::string& bytes) {
    std::vector<std::string> rows;
    std::string row;
    std::size_t column = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\r') {
            column = 0;
        } else if (c == '\n') {
            rows.push_back(row);
            row.clear();
            column = 0;
        } else if (c == '\x1b' && bytes.compare(i, 3, "\x1b[K") == 0) {
            row.resize(column);
            i += 2;
        } else if (column < row.size()) {
            row[column++] = c;
        } else {
            row += c;
            ++column;
        }
    }
    if (!row.empty()) {
        rows.push_back(row);
    }
    return rows;
}

class ProgressLineTest : public AgentTest {
protected:
    // Version `version` of a release with one 12 MB file at `location`,
    // served slowly enough for several redraws.
    void serve_release(std::uint32_t version, const std::string& location) {
        auto content = std::make_shared<const std::string>(12'000'000, 'q');
        server_.on("GET", "/files/big.bin", [content](const httplib::Request& req, httplib::Response& res) {
            if (req.method == "GET") {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
            res.set_content(*content, "application/octet-stream");
        });
        serve_manifest(release(
            version, {file_entry("big.bin", device(location), server_.url("files/big.bin"), *content)}));
    }
};

TEST_F(ProgressLineTest, DrawnInPlaceOnATerminalOnly) {
    serve_release(1, "one.bin");
    stderr_mode_ = StderrMode::Terminal;
    const ProcessResult tty = run_agent({"--log-file", dir_.file("agent.log")});
    ASSERT_EQ(tty.exit_code, 0) << tty.err;

    // Several drawings, one row: the line is redrawn in place.
    std::size_t drawings = 0;
    for (std::size_t at = tty.err.find("\rbig.bin  "); at != std::string::npos;
         at = tty.err.find("\rbig.bin  ", at + 1)) {
        ++drawings;
    }
    EXPECT_GE(drawings, 3U) << tty.err;
    // What the terminal shows is the log, with the final progress line
    // just before the line that says the file was fetched; the log file
    // holds the log alone.
    std::vector<std::string> rows = screen_rows(tty.err);
    const auto progress = std::find_if(rows.begin(), rows.end(),
                                       [](const std::string& row) { return row.starts_with("big.bin  "); });
    ASSERT_NE(progress, rows.end()) << tty.err;
    EXPECT_THAT(*progress,
                ::testing::MatchesRegex(
                    "big\\.bin  11\\.4 MiB / 11\\.4 MiB  100%  [0-9.]+ [KM]iB/s  done in [0-9]+:[0-9]{2}"));
    EXPECT_LT(progress->size(), kTerminalColumns);
    ASSERT_NE(progress + 1, rows.end());
    EXPECT_THAT(progress[1], ::testing::StartsWith(".. successfully fetched FileEntry { name: \"big.bin\""));
    rows.erase(progress);
    std::string screen;
    for (const std::string& row : rows) {
        screen += row + "\n";
    }
    EXPECT_EQ(read_file(dir_.file("agent.log")), screen);

    // Not a terminal: not a byte of it.
    serve_release(2, "two.bin");
    stderr_mode_ = StderrMode::Captured;
    const ProcessResult piped = run_agent();
    ASSERT_EQ(piped.exit_code, 0) << piped.err;
    EXPECT_THAT(piped.err, HasSubstr(".. successfully fetched FileEntry { name: \"big.bin\""));
    EXPECT_THAT(piped.err, Not(HasSubstr("\r")));
    EXPECT_THAT(piped.err, Not(HasSubstr("\x1b")));
    EXPECT_THAT(piped.err, Not(HasSubstr("big.bin  ")));
}

}  // namespace
}  // namespace qor::test
