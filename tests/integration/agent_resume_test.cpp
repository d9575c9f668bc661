// Interrupted downloads, end to end: the agent is killed, or the server drops
// the connection, in the middle of a large file; the next run goes on from
// the bytes already staged when they are still the right ones, and starts
// over otherwise. Either way the right content is installed.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "agent_fixture.hpp"
#include "support/noise.hpp"
#include "support/ranged_file.hpp"

namespace qor::test {
namespace {

constexpr std::uint64_t kRange = 5242881;

class AgentResumeTest : public AgentTest {
protected:
    // With the real zstd tool.
    std::string zstd_compress(const std::string& content) const {
        const std::string in = dir_.write("zstd-input", content);
        const auto result = run_process("/usr/bin/env", {"zstd", "-q", "-f", in, "-o", in + ".zst"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return read_file(in + ".zst");
    }
};

enum class Interrupt { Kill, Drop };
enum class Between { Nothing, TamperStaged, ChangeEntry };

TEST_F(AgentResumeTest, InterruptedDownloadGoesOnAtTheNextRun) {
    struct Case {
        const char* name;
        bool zstd;
        Interrupt interrupt;
        Between between;
    };
    const Case cases[] = {
        {"killed, plain", false, Interrupt::Kill, Between::Nothing},
        {"killed, zstd", true, Interrupt::Kill, Between::Nothing},
        {"connection dropped, plain", false, Interrupt::Drop, Between::Nothing},
        {"connection dropped, zstd", true, Interrupt::Drop, Between::Nothing},
        {"staged bytes tampered with, plain", false, Interrupt::Kill, Between::TamperStaged},
        {"staged bytes tampered with, zstd", true, Interrupt::Kill, Between::TamperStaged},
        {"entry changed", false, Interrupt::Kill, Between::ChangeEntry},
    };
    const std::string app = device("app.bin");
    const std::string staging = app + ".morvane.new";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.file("data"));
        std::filesystem::remove_all(device());
        std::filesystem::create_directories(device());
        write_file(app, "old");

        // Four ranges; the first run stops half way into the third.
        const std::string content = noise(3 * kRange + 1000, 1);
        const std::string served = c.zstd ? zstd_compress(content) : content;
        ASSERT_GT(served.size(), 3 * kRange);
        RangedFile file(server_, "/files/app.bin", served);
        serve_manifest(release(1, {file_entry("app.bin", app, server_.url("files/app.bin"), served)}));

        file.cut_at(2 * kRange,
                    c.interrupt == Interrupt::Kill ? RangedFile::Cut::Hang : RangedFile::Cut::Drop);
        if (c.interrupt == Interrupt::Kill) {
            kill_when_ = [&file] { return file.cut_happened(); };
        }
        const ProcessResult first = run_agent();
        kill_when_ = nullptr;
        file.release();
        ASSERT_TRUE(file.cut_happened());
        if (c.interrupt == Interrupt::Kill) {
            ASSERT_EQ(first.signal, SIGKILL) << first.err;
        } else {
            ASSERT_NE(first.exit_code, 0) << first.err;
            EXPECT_EQ(events().back(), "failed_download");
        }
        EXPECT_EQ(read_file(app), "old");
        ASSERT_TRUE(std::filesystem::exists(staging + ".resume"));
        EXPECT_EQ(std::filesystem::exists(staging + ".zst"), c.zstd);

        std::string expected = content;
        if (c.between == Between::TamperStaged) {
            const std::string kept = c.zstd ? staging + ".zst" : staging;
            std::string bytes = read_file(kept);
            bytes[kRange / 2] = static_cast<char>(bytes[kRange / 2] ^ 0x40);
            write_file(kept, bytes);
        } else if (c.between == Between::ChangeEntry) {
            // Same location, other bytes and hash.
            expected = noise(3 * kRange + 1000, 2);
            serve_manifest(release(2, {file_entry("app.bin", app, server_.url("files/app.bin"), expected)}));
        }
        RangedFile second_file(server_, "/files/app.bin",
                               c.between == Between::ChangeEntry ? expected : served);
        const std::uint64_t sent_first = file.bytes_sent();

        const ProcessResult second = run_agent();
        ASSERT_EQ(second.exit_code, 0) << second.err;
        EXPECT_TRUE(read_file(app) == expected);
        auto current = manifest::parse_manifest(read_file(persist("manifest.current")));
        ASSERT_TRUE(current);
        EXPECT_EQ(current->status, UpdateStatus::Pass);
        const std::vector<std::uint64_t> starts = second_file.range_starts();
        ASSERT_FALSE(starts.empty());
        if (c.between == Between::Nothing) {
            // No probe again; on from the last record of the first run, which
            // had all of two ranges and half of the third sent to it.
            expect_resumed_near(starts, 2 * kRange, 2 * kRange + kRange / 2);
            EXPECT_LT(sent_first + second_file.bytes_sent(), served.size() + kRange);
        } else {
            EXPECT_EQ(starts, (std::vector<std::uint64_t>{0, 0, kRange, 2 * kRange, 3 * kRange}));
        }
        for (const char* left : {".morvane.new", ".morvane.new.resume", ".morvane.new.zst"}) {
            EXPECT_FALSE(std::filesystem::exists(app + left)) << left;
        }
    }
}

// A release of two files killed while fetching the second: the next run asks
// for no byte of the first again and goes on with the second.
TEST_F(AgentResumeTest, NextRunFetchesNothingItAlreadyHad) {
    const std::string first_content = noise(kRange + 10, 3);
    const std::string second_content = noise(2 * kRange + 10, 4);
    RangedFile first(server_, "/files/a.bin", first_content);
    RangedFile second(server_, "/files/b.bin", second_content);
    serve_manifest(
        release(1, {file_entry("a.bin", device("a.bin"), server_.url("files/a.bin"), first_content),
                    file_entry("b.bin", device("b.bin"), server_.url("files/b.bin"), second_content)}));
    second.cut_at(kRange, RangedFile::Cut::Hang);
    kill_when_ = [&second] { return second.cut_happened(); };
    ASSERT_EQ(run_agent().signal, SIGKILL);
    kill_when_ = nullptr;
    second.release();
    const std::size_t first_asked = first.range_starts().size();
    const std::size_t second_asked = second.range_starts().size();

    const ProcessResult resumed = run_agent();
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_TRUE(read_file(device("a.bin")) == first_content);
    EXPECT_TRUE(read_file(device("b.bin")) == second_content);
    EXPECT_EQ(first.range_starts().size(), first_asked);
    const std::vector<std::uint64_t> starts = second.range_starts();
    expect_resumed_near(
        std::vector<std::uint64_t>(starts.begin() + static_cast<std::ptrdiff_t>(second_asked), starts.end()),
        kRange, kRange + kRange / 2);
}

}  // namespace
}  // namespace qor::test
