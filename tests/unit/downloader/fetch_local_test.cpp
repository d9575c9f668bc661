// Inline content and local sources: everything but the network.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>

#include "core/base64.hpp"
#include "fixture.hpp"
#include "platform/fs.hpp"

namespace qor::downloader::testing {
namespace {

// Gives the same digest in the other letter case, for the tests which show that such a hash is
// refused.
std::string upper(std::string text) {
    std::ranges::transform(text, text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

using InlineTest = DownloaderTest;

TEST_F(InlineTest, GoodPayloadIsDecodedIntoTheStagingFile) {
    // The control bytes show that the decoded payload is written as binary data and not treated as
    // text.
    const std::string content = "key = value\n\x01\x02";
    const std::string install = dir_.file("app.conf");
    ASSERT_TRUE(fetch_file(entry(install, "inline://" + base64::encode(content), sha256_hex(content))));
    EXPECT_EQ(test::read_file(install + ".morvane.new"), content);
    EXPECT_FALSE(platform::exists(install)) << "only the staging file is written";

    // An empty payload is valid and must still produce a file. The install path is the one used
    // above, so the earlier staging content has to be gone as well.
    ASSERT_TRUE(fetch_file(entry(install, "inline://", sha256_hex(""))));
    EXPECT_TRUE(platform::exists(install + ".morvane.new"));
    EXPECT_EQ(test::read_file(install + ".morvane.new"), "");
    // Inline content is written without a message, whereas a local source logs one.
    EXPECT_TRUE(logs().empty());
}

TEST_F(InlineTest, FailuresLeaveNoStagingFile) {
    const std::string content = "payload";
    const std::string encoded = "inline://" + base64::encode(content);
    struct Case {
        std::string install;
        std::string location;
        std::string hash;
        std::vector<std::string> chain;
    };
    // Case a has the digest of other content and b the right digest in upper case. In c, symbol 33
    // is the ASCII code of "!", found at the first position of the payload. In d the parent
    // directory is missing: inline content does not create it, so creating the staging file fails
    // with the system's error as the cause.
    const std::vector<Case> cases = {
        {dir_.file("a"), encoded, sha256_hex("other"), {"invalid inline file hash"}},
        {dir_.file("b"), encoded, upper(sha256_hex(content)), {"invalid inline file hash"}},
        {dir_.file("c"), "inline://!!!!", sha256_hex(content), {"Invalid symbol 33, offset 0."}},
        {dir_.file("missing/d"),
         encoded,
         sha256_hex(content),
         {"cant create inline file", "No such file or directory (os error 2)",
          "creating the staging file \"" + dir_.file("missing/d.morvane.new") + "\""}},
    };
    for (const auto& c : cases) {
        const auto result = fetch_file(entry(c.install, c.location, c.hash));
        ASSERT_FALSE(result) << c.install;
        EXPECT_EQ(result.error().chain(), c.chain) << c.install;
        EXPECT_FALSE(platform::exists(c.install + ".morvane.new")) << c.install;
    }
}

using LocalSourceTest = DownloaderTest;

// The source is larger than one chunk, so the staging file has to be put together from several
// reads in the right order.
TEST_F(LocalSourceTest, ManyChunksArriveWholeInTheStagingFile) {
    const std::string content = noise(12'000'000);
    const std::string source = dir_.write("src/firmware.bin", content);
    // Neither "out" nor "out/deeper" exists yet; for a local source the download creates the
    // missing directories.
    const std::string install = dir_.file("out/deeper/firmware.bin");
    const auto result = fetch_file(entry(install, source, sha256_hex(content)));
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_TRUE(test::read_file(install + ".morvane.new") == content);
    EXPECT_EQ(logs(), std::vector<std::string>{"installing locally available file"});
}

TEST_F(LocalSourceTest, RelativePathIsALocalSource) {
    const std::string content = "relative";
    dir_.write("rel.txt", content);
    // The working directory belongs to the whole process, so it is saved here to be put back for
    // the tests that follow.
    const std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
    const auto result = fetch_file(entry(dir_.file("x"), "rel.txt", sha256_hex(content)));
    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // process in the scratch directory.
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(test::read_file(dir_.file("x.morvane.new")), content);
}

TEST_F(LocalSourceTest, ZstdContentIsDecompressedAndTheHashCoversTheCompressedBytes) {
    // Noise keeps the frame larger than a chunk, so frames are split across ranges.
    const std::string content = std::string(3'000'000, 'a') + noise(9'000'000);
    const std::string compressed = zstd_compress(content);
    // If the frame fitted into one chunk, the test would pass without ever splitting it.
    ASSERT_GT(compressed.size(), kChunkSize);
    const std::string source = dir_.write("content.zst", compressed);
    const std::string install = dir_.file("content");
    const auto result = fetch_file(entry(install, source, sha256_hex(compressed)));
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_TRUE(test::read_file(install + ".morvane.new") == content);

    // The same source with the digest of the decompressed content must be refused: the hash is
    // taken over the bytes as read, before decompression.
    const auto wrong = fetch_file(entry(install, source, sha256_hex(content)));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(), "invalid file hash");
}

// Covers the edges of the zstd check: the four magic bytes with nothing after them, four other
// bytes, content shorter than the magic, and longer content without it. Source and install path
// are the same in each round, so the staging file is also replaced every time.
TEST_F(LocalSourceTest, ShortOrUnmarkedContentIsWrittenAsIs) {
    const std::string magic = "\x28\xB5\x2F\xFD";
    for (const std::string& content :
         {magic, std::string("abcd"), std::string("x"), std::string("hello world")}) {
        const std::string source = dir_.write("short", content);
        const auto result = fetch_file(entry(dir_.file("short-out"), source, sha256_hex(content)));
        ASSERT_TRUE(result) << result.error().report();
        EXPECT_EQ(test::read_file(dir_.file("short-out.morvane.new")), content);
    }
}

TEST_F(LocalSourceTest, BrokenZstdFrameFailsWithTheDecompressorsError) {
    // The magic makes the content count as compressed, and the 0xFF bytes after it do not form a
    // valid frame header.
    const std::string content = std::string("\x28\xB5\x2F\xFD", 4) + std::string(64, '\xFF');
    const std::string source = dir_.write("broken.zst", content);
    const auto result = fetch_file(entry(dir_.file("broken"), source, sha256_hex(content)));
    ASSERT_FALSE(result);
    // The wording belongs to the zstd library, so only the presence of a message is checked. The
    // missing cause shows that the error is passed on without another one around it.
    EXPECT_FALSE(result.error().message().empty());
    EXPECT_EQ(result.error().cause(), nullptr);
}

TEST_F(LocalSourceTest, WrongHashRemovesTheStagingFile) {
    const std::string content = "some content";
    const std::string source = dir_.write("plain", content);
    const std::string install = dir_.file("plain-out");
    // The right digest in upper case counts as wrong, as it does for inline content. By the time
    // the mismatch is known the content has been staged, so the file has to be removed again.
    const auto result = fetch_file(entry(install, source, upper(sha256_hex(content))));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "invalid file hash");
    EXPECT_FALSE(platform::exists(install + ".morvane.new"));
}

TEST_F(LocalSourceTest, LeftoverStagingContentIsReplaced) {
    const std::string content = "fresh";
    const std::string source = dir_.write("fresh", content);
    const std::string install = dir_.file("target");
    // Longer than the new content: writing over it without truncation would leave a tail of old
    // bytes behind "fresh".
    dir_.write("target.morvane.new", "stale bytes from an interrupted attempt");
    const auto result = fetch_file(entry(install, source, sha256_hex(content)));
    ASSERT_TRUE(result) << result.error().report();
    EXPECT_EQ(test::read_file(install + ".morvane.new"), content);
}

// Whatever sits at the staging path (a link, a hard link, old bytes) is
// replaced by a new file that only its owner can read until it is installed.
TEST_F(LocalSourceTest, StagingFileIsCreatedFreshAndPrivate) {
    const std::string content = "fresh";
    const std::string source = dir_.write("fresh", content);
    // Two of the plants link the staging path to this file. Opening that path for writing, or
    // truncating it, would change the content here.
    const std::string victim = dir_.write("victim", "keep");
    const std::string inline_location = "inline://" + base64::encode(content);
    // Each function puts a different obstacle at the staging path: a symbolic link, a hard link to
    // the victim, and a plain file with old content.
    const std::function<void(const std::string&)> plants[] = {
        [&](const std::string& staging) { std::filesystem::create_symlink(victim, staging); },
        [&](const std::string& staging) { std::filesystem::create_hard_link(victim, staging); },
        [&](const std::string& staging) { test::write_file(staging, "stale"); },
    };
    // Inline content and local files are both run against every plant, since either kind of
    // location must replace what it finds.
    for (const std::string& location : {source, inline_location}) {
        for (const auto& plant : plants) {
            const std::string install = dir_.file("target");
            // Clears the staging file of the previous round, because creating a link fails when
            // the name is taken. On the first round there is nothing to remove, which is not an
            // error.
            std::filesystem::remove(install + ".morvane.new");
            plant(install + ".morvane.new");
            const auto result = fetch_file(entry(install, location, sha256_hex(content)));
            ASSERT_TRUE(result) << result.error().report();
            EXPECT_FALSE(std::filesystem::is_symlink(install + ".morvane.new"));
            EXPECT_EQ(test::read_file(install + ".morvane.new"), content);
            // The mode must be exactly 0600. status() follows links, so the check for a symbolic
            // link above is needed to know that these are the permissions of the staging file
            // itself.
            EXPECT_EQ(std::filesystem::status(install + ".morvane.new").permissions(),
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            EXPECT_EQ(test::read_file(victim), "keep");
        }
    }
}

TEST_F(LocalSourceTest, IoFailures) {
    // A file used as a parent directory in t2, and a readable source in t2 and t4, so that those
    // two fail on the install side and not while opening the source.
    const std::string blocker = dir_.write("blocker", "a file where a directory should be");
    // A directory occupies the staging path of t4. It cannot be removed like an old staging file,
    // and the download must stop there.
    std::filesystem::create_directories(dir_.file("t4.morvane.new"));
    struct Case {
        std::string install;
        std::string location;
        std::vector<std::string> chain;
    };
    // The hash plays no part, as each case fails before it is compared. The location of t3 lacks
    // the closing bracket of its IPv6 address and is refused while the URL is parsed, so no
    // network is needed.
    const std::vector<Case> cases = {
        {dir_.file("t1"),
         dir_.file("absent"),
         {"No such file or directory (os error 2)", "opening for reading \"" + dir_.file("absent") + "\""}},
        {blocker + "/sub/t2",
         dir_.file("blocker"),
         {"can't create underlying directory", "Not a directory (os error 20)"}},
        {dir_.file("t3"), "https://[::1/x", {"invalid IPv6 address"}},
        {dir_.file("t4"),
         dir_.file("blocker"),
         {"Is a directory (os error 21)",
          "removing the old staging file \"" + dir_.file("t4.morvane.new") + "\""}},
    };
    for (const auto& c : cases) {
        const auto result = fetch_file(entry(c.install, c.location, sha256_hex("")));
        ASSERT_FALSE(result) << c.install;
        EXPECT_EQ(result.error().chain(), c.chain) << c.install;
    }
}

// Uses a plain TEST with its own scratch directory, since fetch_range needs neither the device-API
// client nor a log.
TEST(FetchRange, LocalPathReadsTheInclusiveRange) {
    test::TempDir dir;
    const std::string path = dir.write("f", "0123456789");
    // Both ends are included, so 0 to 4 gives five bytes.
    EXPECT_EQ(fetch_range(path, 0, 4).value(), "01234");
    // The range goes far past the end of the file, as the last range of a download does, and
    // yields the two bytes that are left.
    EXPECT_EQ(fetch_range(path, 8, 5242888).value(), "89");
    // A start exactly at the end of the file is an empty result and not an error.
    EXPECT_EQ(fetch_range(path, 10, 20).value(), "");
    EXPECT_EQ(fetch_range(dir.file("none"), 0, 4).error().chain(),
              (std::vector<std::string>{"No such file or directory (os error 2)",
                                        "opening for reading \"" + dir.file("none") + "\""}));
}

}  // namespace
}  // namespace qor::downloader::testing
