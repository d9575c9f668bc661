/*
 * Runs the file helpers against real files in a temporary directory and looks at what is left on
 * disk. Whether a file was replaced is read from its inode number, which stays the same when
 * nothing was written and changes when a new file took its place.
 */
#include "platform/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

using test::TempDir;

// Uses lstat, so a symbolic link gives its own inode and not its target's. 0 means the lookup
// failed.
ino_t inode(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(WriteFileIfChanged, WritesOnlyWhatDiffersAndNeverThroughALink) {
    TempDir dir;
    const std::string path = dir.write("state.json", "{}");
    const ino_t first = inode(path);

    ASSERT_TRUE(write_file_if_changed(path, "{}", 0600));
    EXPECT_EQ(inode(path), first) << "same bytes: the file is left alone";

    ASSERT_TRUE(write_file_if_changed(path, "{\"a\":1}", 0600));
    EXPECT_NE(inode(path), first);
    EXPECT_EQ(test::read_file(path), "{\"a\":1}");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link to a file with the same bytes is still replaced by a file of our own.
    const std::string target = dir.write("elsewhere", "{}");
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    ASSERT_TRUE(write_file_if_changed(path, "{}", 0600));
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(test::read_file(target), "{}");
}

TEST(RemoveTempFiles, RemovesExactlyTheLeftoversOfTheNamedFiles) {
    TempDir dir;
    // A name goes when it is a listed base, ".tmp" and exactly eight lowercase hex digits. The
    // near misses have seven or nine digits, uppercase, a "g", an unlisted base, or extra text
    // before or after.
    const std::pair<std::string, bool> names[] = {
        {"state.json.tmp0123abcd", true},   {"manifest.current.tmpffffffff", true},
        {"state.json.tmp0123abc", false},   {"state.json.tmp0123abcd0", false},
        {"state.json.tmpABCDEF01", false},  {"state.json.tmp0123abcg", false},
        {"other.json.tmp0123abcd", false},  {"state.json", false},
        {"xstate.json.tmp0123abcd", false}, {"state.json.tmp0123abcd.new", false},
    };
    for (const auto& [name, _] : names) {
        dir.write(name, "x");
    }
    constexpr std::string_view kBases[] = {"state.json", "manifest.current"};
    remove_temp_files(dir.path(), kBases);
    for (const auto& [name, removed] : names) {
        EXPECT_EQ(std::filesystem::exists(dir.file(name)), !removed) << name;
    }
}

TEST(ReadFile, RefusesFilesOverTheLimit) {
    TempDir dir;
    const std::string path = dir.write("f", "12345");
    // The limit is inclusive: five bytes pass at 5 and fail at 4.
    EXPECT_EQ(*read_text_file(path, 5), "12345");
    ASSERT_FALSE(read_text_file(path, 4));
    EXPECT_EQ(read_text_file(path, 4).error().message(), "file is larger than 4 bytes");
}

}  // namespace
}  // namespace qor::platform
