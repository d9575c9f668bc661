// An interrupted download goes on at the next attempt only from staged bytes
// that are still exactly what the record says; anything else starts over.
#include "downloader/resume.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "fixture.hpp"
#include "support/https_server.hpp"
#include "support/ranged_file.hpp"

namespace qor::downloader::testing {
namespace {

using test::RangedFile;

constexpr std::uint64_t kRange = kChunkSize + 1;

class ResumeTest : public DownloaderTest {
protected:
    std::string staging() const { return dir_.file("out/app.bin.morvane.new"); }
    std::string record() const { return staging() + ".resume"; }

    test::TestServer server_;
};

void rewrite_record(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = test::read_file(path);
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    test::write_file(path, text);
}

TEST_F(ResumeTest, GoesOnOnlyFromStagedBytesThatStillMatchTheirRecord) {
    const std::string content = noise(2 * kRange + 1000);
    // The first attempt is cut half way into the second range; it records
    // every 2 MiB it receives, so the next one goes on at most 2 MiB (and
    // the piece of at most 16 KiB that crossed it) before the cut.
    constexpr std::uint64_t kHad = kRange + kRange / 2;
    std::string offset_text;
    std::string durable_text;
    struct Case {
        const char* name;
        std::function<void()> between;
        bool resumes;
    };
    const std::vector<Case> cases = {
        {"untouched", [] {}, true},
        {"a staged byte changed",
         [this] {
             std::string bytes = test::read_file(staging());
             bytes[1000] = static_cast<char>(bytes[1000] ^ 1);
             test::write_file(staging(), bytes);
         },
         false},
        {"staged file shorter than recorded",
         [this] { std::filesystem::resize_file(staging(), kRange - 10); }, false},
        {"record claims the whole file",
         [&] {
             rewrite_record(record(), offset_text, "\"offset\":" + std::to_string(content.size()));
             rewrite_record(record(), durable_text, "\"durable_offset\":" + std::to_string(content.size()));
         },
         false},
        {"record for another size",
         [&] { rewrite_record(record(), "\"size\":" + std::to_string(content.size()), "\"size\":1"); },
         false},
        {"record is not JSON", [this] { test::write_file(record(), "{\"hash\":"); }, false},
        {"record is a named pipe",
         [this] {
             std::filesystem::remove(record());
             ASSERT_EQ(::mkfifo(record().c_str(), 0600), 0);
         },
         false},
        {"staging file replaced by a link to the same bytes",
         [this] {
             const std::string target = dir_.file("elsewhere");
             std::filesystem::rename(staging(), target);
             std::filesystem::create_symlink(target, staging());
         },
         false},
        {"staging file with a second name",
         [this] { std::filesystem::create_hard_link(staging(), dir_.file("second-name")); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.file("out"));
        std::filesystem::remove(dir_.file("elsewhere"));
        std::filesystem::remove(dir_.file("second-name"));
        RangedFile file(server_, "/files/app.bin", content);
        const auto e = entry(dir_.file("out/app.bin"), server_.url("files/app.bin"), sha256_hex(content));

        file.cut_at(kRange, RangedFile::Cut::Drop);
        ASSERT_FALSE(fetch_file(e));
        const std::size_t first_attempt = file.range_starts().size();
        const auto recorded = read_resume_record(staging());
        ASSERT_TRUE(recorded);
        offset_text = "\"offset\":" + std::to_string(recorded->offset);
        durable_text = "\"durable_offset\":" + std::to_string(recorded->durable_offset);
        c.between();
        file.cut_at(std::nullopt, RangedFile::Cut::Drop);
        const std::uint64_t sent_before = file.bytes_sent();

        auto fetched = fetch_file(e);
        ASSERT_TRUE(fetched) << fetched.error().report();
        EXPECT_TRUE(test::read_file(staging()) == content);
        const std::vector<std::uint64_t> starts = file.range_starts();
        const std::vector<std::uint64_t> second(starts.begin() + static_cast<std::ptrdiff_t>(first_attempt),
                                                starts.end());
        if (c.resumes) {
            ASSERT_EQ(second.size(), 1U);
            EXPECT_LE(second.front(), kHad);
            EXPECT_LT(kHad - second.front(), kRecordStep + std::uint64_t{16} * 1024) << second.front();
            EXPECT_EQ(file.bytes_sent() - sent_before, content.size() - second.front());
        } else {
            // The probe, then every range from the first byte.
            EXPECT_EQ(second, (std::vector<std::uint64_t>{0, 0, kRange, 2 * kRange}));
        }
        // Complete and still recorded: a later attempt of the release need not fetch it again.
        const auto kept = read_resume_record(staging());
        ASSERT_TRUE(kept);
        EXPECT_EQ(kept->offset, content.size());
        EXPECT_EQ(kept->prefix_hash, sha256_hex(content));
    }
    // The link was replaced, never written through.
    EXPECT_LT(test::read_file(dir_.file("elsewhere")).size(), content.size());
}

// A power cut may leave fewer staged bytes than the record's first claim:
// the next attempt then goes on from its durable claim when those bytes
// still match it, and starts over otherwise.
TEST_F(ResumeTest, AfterAPowerCutTheDurableClaimStillResumes) {
    const std::string content = noise(3 * kRange + 1000, 6);
    RangedFile file(server_, "/files/app.bin", content);
    const auto e = entry(dir_.file("out/app.bin"), server_.url("files/app.bin"), sha256_hex(content));
    struct Case {
        const char* name;
        std::uint64_t staged;  // what the disk kept
        std::string durable_hash;
        std::vector<std::uint64_t> starts;
    };
    const std::vector<Case> cases = {
        {"every written byte kept",
         2 * kRange,
         sha256_hex(content.substr(0, kRange)),
         {2 * kRange, 3 * kRange}},
        {"only the flushed bytes kept",
         kRange + 100,
         sha256_hex(content.substr(0, kRange)),
         {kRange, 2 * kRange, 3 * kRange}},
        {"no claim matches", kRange + 100, sha256_hex("other"), {0, 0, kRange, 2 * kRange, 3 * kRange}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.file("out"));
        dir_.write("out/app.bin.morvane.new", content.substr(0, c.staged));
        ASSERT_TRUE(write_resume_record(
            staging(), {e.hash, e.download_location, content.size(), 2 * kRange,
                        sha256_hex(content.substr(0, 2 * kRange)), false, kRange, c.durable_hash}));
        const std::size_t before = file.range_starts().size();

        auto fetched = fetch_file(e);
        ASSERT_TRUE(fetched) << fetched.error().report();
        EXPECT_TRUE(test::read_file(staging()) == content);
        const std::vector<std::uint64_t> starts = file.range_starts();
        EXPECT_EQ(
            std::vector<std::uint64_t>(starts.begin() + static_cast<std::ptrdiff_t>(before), starts.end()),
            c.starts);
    }
}

// A complete staging file whose digest is not the entry's is dropped with
// everything kept for resuming, so the next attempt cannot build on it.
TEST_F(ResumeTest, FinalHashMismatchDropsTheResumeData) {
    const std::string content = noise(kRange + 10);
    RangedFile file(server_, "/files/app.bin", content);
    auto e = entry(dir_.file("out/app.bin"), server_.url("files/app.bin"), sha256_hex(content));
    file.cut_at(kRange, RangedFile::Cut::Drop);
    ASSERT_FALSE(fetch_file(e));
    ASSERT_TRUE(std::filesystem::exists(record()));
    // Same entry, but the server now has other bytes past the recorded prefix.
    std::string changed = content;
    changed.back() = static_cast<char>(changed.back() ^ 1);
    RangedFile other(server_, "/files/app.bin", changed);

    auto fetched = fetch_file(e);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "invalid file hash");
    for (const std::string& path : {staging(), record(), staging() + ".zst"}) {
        EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
}

// A server that stops honouring "Range" after an interruption answers the
// resumed range with the whole file: that attempt fails and drops what was
// kept, so the next one starts from zero and succeeds instead of failing the
// same way for ever.
TEST_F(ResumeTest, ServerThatStopsHonouringRangeCostsOneAttempt) {
    const std::string content = noise(2 * kRange + 10);
    RangedFile file(server_, "/files/app.bin", content);
    const auto e = entry(dir_.file("out/app.bin"), server_.url("files/app.bin"), sha256_hex(content));
    file.cut_at(kRange, RangedFile::Cut::Drop);
    ASSERT_FALSE(fetch_file(e));
    file.ignore_ranges(true);

    ASSERT_FALSE(fetch_file(e));
    EXPECT_FALSE(std::filesystem::exists(record()));
    auto fetched = fetch_file(e);
    ASSERT_TRUE(fetched) << fetched.error().report();
    EXPECT_TRUE(test::read_file(staging()) == content);
}

}  // namespace
}  // namespace qor::downloader::testing
