/*
 * Unpacks small archives with unzip_archive and compares the resulting tree, contents and exact
 * error texts. Ordinary archives come from the zip tool, those with unusual names or methods from
 * libzip, and damaged ones from changing bytes in a finished archive. The rules for member names
 * are tested alone through safe_components and again through whole archives. A directory beside
 * the destination shows whether anything was written outside it.
 */
#include "install/unzip.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor::install {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// One member for build_zip. Deflate is the default method, and a directory member uses neither
// content nor method.
struct ZipEntry {
    std::string name;
    std::string content;
    zip_int32_t method = ZIP_CM_DEFLATE;
    bool directory = false;
};

// Builds an archive with libzip directly, for names and methods the zip tool won't write.
void build_zip(const std::string& path, const std::vector<ZipEntry>& entries) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (za == nullptr) {
        throw std::runtime_error("zip_open failed");
    }
    for (const ZipEntry& e : entries) {
        zip_int64_t index = 0;
        if (e.directory) {
            index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The last argument 0 leaves the buffer with the caller. libzip reads it only in
            // zip_close, so the entries must stay alive and unchanged until then.
            zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
            index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
            if (index >= 0) {
                zip_set_file_compression(za, static_cast<zip_uint64_t>(index), e.method, 0);
            }
        }
        // Both ways of adding a member return a negative index on failure, so one check serves
        // files and directories.
        if (index < 0) {
            throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(za));
        }
    }
    // libzip writes the archive here; the calls above only queue the changes, so write errors
    // surface at this point.
    if (zip_close(za) != 0) {
        throw std::runtime_error(std::string("zip_close failed: ") + zip_strerror(za));
    }
}

// Runs the zip tool in `cwd`.
void zip_tool(const std::string& cwd, const std::vector<std::string>& args) {
    // Member names follow from the arguments as seen from this directory, which keeps the
    // temporary path out of the archive.
    test::ProcessOptions options;
    options.cwd = cwd;
    const auto r = test::run_process("/usr/bin/zip", args, options);
    if (r.exit_code != 0) {
        throw std::runtime_error("zip failed: " + r.err + r.out);
    }
}

// Replaces the first occurrence of `from` in the file with `to` (same length).
void patch_bytes(const std::string& path, const std::string& from, const std::string& to) {
    // An equal length keeps the offsets stored in the archive valid, so only the changed content
    // can cause an error. The text must be stored uncompressed to be found.
    std::string bytes = test::read_file(path);
    const auto at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
    test::write_file(path, bytes);
}

// Sets the compression method in the local and the central header of the single entry.
void patch_method(const std::string& path, std::uint16_t method) {
    std::string bytes = test::read_file(path);
    // These signatures start the local and the central header. The first match is the right one
    // because the archive has a single small member whose content holds neither.
    const auto local = bytes.find("PK\x03\x04");
    const auto central = bytes.find("PK\x01\x02");
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    // The central header has an extra two-byte version field near its start, so its method sits at
    // byte 10 instead of 8. The value is little-endian: 6 becomes the bytes 06 00. Changing both
    // keeps the headers in agreement.
    for (const auto offset : {local + 8, central + 10}) {
        bytes[offset] = static_cast<char>(method & 0xFF);
        bytes[offset + 1] = static_cast<char>(method >> 8);
    }
    test::write_file(path, bytes);
}

// Directories get a trailing slash so that an empty directory and a file of the same name look
// different. Directory iteration has no fixed order, hence the sort before comparing.
std::vector<std::string> tree(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory() && !e.is_symlink()) {
            rel += "/";
        }
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Slash and backslash both separate components, and empty, "." and ".." parts are dropped, not
// resolved: "a\..\..\b" gives a and b, not b alone. A drive prefix goes only at the front, so
// "c:rel" gives rel while "a/C:/b" keeps its C: part. A name may end up with no components at all.
TEST(SafeComponents, KeepsOnlyPlainComponents) {
    using V = std::vector<std::string>;
    struct Case {
        // A std::string can hold the NUL in one of the names. That case passes the length 14
        // explicitly, since a plain literal would end at the NUL; the expected result is cut there
        // as well.
        std::string name;
        V expected;
    };
    const Case cases[] = {
        {"a/b/c.txt", {"a", "b", "c.txt"}},
        {"../x", {"x"}},
        {"/etc/x", {"etc", "x"}},
        {"a\\..\\..\\b", {"a", "b"}},
        {"./y/./z", {"y", "z"}},
        {"C:\\win\\x", {"win", "x"}},
        {"c:rel", {"rel"}},
        {"\\\\server\\share\\f", {"server", "share", "f"}},
        {"dir/", {"dir"}},
        {"...", {"..."}},
        {"a/C:/b", {"a", "C:", "b"}},
        {std::string("ok\0/../../evil", 14), {"ok"}},
        {"../", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safe_components(c.name), c.expected) << c.name;
    }
}

// The archive lies beside the destination, not in it, so tree(dest()) lists nothing but unpacked
// files and what a test put there. Each test makes its own archive.
class UnzipTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dest());
        fs::create_directories(outside());
    }
    std::string dest() const { return dir.file("dest"); }
    std::string outside() const { return dir.file("outside"); }
    std::string archive() const { return dir.file("a.zip"); }

    TempDir dir;
};

TEST_F(UnzipTest, ZipToolArchivesStoredAndDeflated) {
    // Equal bytes shrink to almost nothing under -9 but stay 200000 bytes long under -0, and both
    // must unpack to the same file.
    const std::string big(200000, 'z');
    dir.write("src/top.txt", "top\n");
    dir.write("src/d/f", big);
    dir.write("src/a/b/c", "deep");
    for (const char* level : {"-0", "-9"}) {
        // zip adds to an archive that already exists, so the one from the previous level has to go
        // first.
        fs::remove(archive());
        fs::remove_all(dest());
        fs::create_directories(dest());
        // Naming "a/b/c" directly adds no members for its parent directories, so unpacking has to
        // create "a" and "a/b" itself. For "d", -r adds the directory and its file.
        zip_tool(dir.file("src"), {"-q", "-r", level, archive(), "top.txt", "d", "a/b/c"});
        ASSERT_TRUE(unzip_archive(archive(), dest()).has_value()) << level;
        EXPECT_EQ(tree(dest()), (std::vector<std::string>{"a/", "a/b/", "a/b/c", "d/", "d/f", "top.txt"}));
        EXPECT_EQ(dir.read("dest/top.txt"), "top\n");
        EXPECT_EQ(dir.read("dest/d/f"), big);
        EXPECT_EQ(dir.read("dest/a/b/c"), "deep");
    }
}

// Every member is unpacked under a cleaned name instead of being refused: "/etc/x" becomes "etc/x"
// and "C:\win\y" becomes "win/y", both below the destination. Three compression methods are mixed
// in one archive.
TEST_F(UnzipTest, LibzipArchiveWithBzip2AndHostileNamesStaysInside) {
    build_zip(archive(), {
                             {"../x", "dotdot", ZIP_CM_BZIP2},
                             {"/etc/x", "rooted", ZIP_CM_STORE},
                             {"C:\\win\\y", "drive", ZIP_CM_DEFLATE},
                             {"a\\..\\..\\..\\b", "backslash", ZIP_CM_BZIP2},
                             {"d/", "", ZIP_CM_STORE, true},
                             {"d/f", std::string(100000, 'b'), ZIP_CM_BZIP2},
                             {"./deep/er/g", "parents", ZIP_CM_DEFLATE},
                         });
    ASSERT_TRUE(unzip_archive(archive(), dest()).has_value());
    EXPECT_EQ(tree(dest()), (std::vector<std::string>{"a/", "a/b", "d/", "d/f", "deep/", "deep/er/",
                                                      "deep/er/g", "etc/", "etc/x", "win/", "win/y", "x"}));
    EXPECT_EQ(dir.read("dest/x"), "dotdot");
    EXPECT_EQ(dir.read("dest/etc/x"), "rooted");
    EXPECT_EQ(dir.read("dest/win/y"), "drive");
    EXPECT_EQ(dir.read("dest/a/b"), "backslash");
    EXPECT_EQ(dir.read("dest/d/f"), std::string(100000, 'b'));
    // This is where "../x" would have landed if its ".." had been followed.
    EXPECT_FALSE(fs::exists(dir.file("x")));
    EXPECT_TRUE(fs::is_empty(outside()));
}

TEST_F(UnzipTest, ExistingFilesAreTruncatedAndArchivePermissionsIgnored) {
    // The old content is longer than the new, so a file that was overwritten but not cut would
    // still end in "o" bytes.
    dir.write("dest/f", std::string(5000, 'o'));
    dir.write("src/f", "new");
    const std::string tool_file = dir.file("src/f");
    ::chmod(tool_file.c_str(), 0700);
    zip_tool(dir.file("src"), {"-q", archive(), "f"});
    // The umask belongs to the whole process. It is put back before the assertion, because a
    // failing ASSERT leaves the test at once.
    const mode_t old_mask = ::umask(022);
    auto r = unzip_archive(archive(), dest());
    ::umask(old_mask);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(dir.read("dest/f"), "new");
    // Created files get the default mode; the archive's 0700 is not applied.
    fs::remove(dir.file("dest/f"));
    ::umask(022);
    // The first run met an existing file; this one has to create it, which is when the default
    // mode applies.
    r = unzip_archive(archive(), dest());
    ::umask(old_mask);
    ASSERT_TRUE(r.has_value());
    struct stat st{};
    ASSERT_EQ(::stat(dir.file("dest/f").c_str(), &st), 0);
    // The default 0666 without the umask's 022 gives 0644. The mode kept in the archive would have
    // given 0700.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// With -y zip stores the link itself, and its content is the target path. Writing that text to a
// regular file keeps an archive from planting links in the destination.
TEST_F(UnzipTest, SymlinkEntryBecomesRegularFileWithLinkText) {
    fs::create_directories(dir.file("src"));
    fs::create_symlink("/etc/passwd", dir.file("src/link"));
    zip_tool(dir.file("src"), {"-q", "-y", archive(), "link"});
    ASSERT_TRUE(unzip_archive(archive(), dest()).has_value());
    // is_regular_file follows links, so it could not tell a link to a file from a real one; this
    // check can.
    EXPECT_FALSE(fs::is_symlink(dir.file("dest/link")));
    EXPECT_TRUE(fs::is_regular_file(dir.file("dest/link")));
    EXPECT_EQ(dir.read("dest/link"), "/etc/passwd");
}

TEST_F(UnzipTest, ExistingSymlinksBelowDestinationAreNeverFollowed) {
    const std::string victim = dir.write("outside/victim", "keep");
    fs::create_directory_symlink(outside(), dir.file("dest/sub"));
    fs::create_symlink(victim, dir.file("dest/f"));
    struct Case {
        std::string entry;
        std::string message;
    };
    // The link is refused as a parent of a new file, as a directory member itself and as a parent
    // of an existing file. The message names the link, not the member.
    const Case cases[] = {
        {"sub/new", "refusing to write through symbolic link \"" + dest() + "/sub\""},
        {"sub/", "refusing to write through symbolic link \"" + dest() + "/sub\""},
        {"sub/victim", "refusing to write through symbolic link \"" + dest() + "/sub\""},
    };
    for (const Case& c : cases) {
        // A trailing slash marks a directory member, which needs the other way of adding it.
        if (c.entry.back() == '/') {
            build_zip(archive(), {{c.entry, "", ZIP_CM_STORE, true}});
        } else {
            build_zip(archive(), {{c.entry, "evil", ZIP_CM_STORE}});
        }
        auto r = unzip_archive(archive(), dest());
        ASSERT_FALSE(r.has_value()) << c.entry;
        EXPECT_EQ(r.error().message(), c.message);
    }
    // A link or a hard link in place of a file entry is replaced by a new
    // regular file.
    fs::create_hard_link(victim, dir.file("dest/h"));
    build_zip(archive(), {{"f", "new", ZIP_CM_STORE}, {"h", "new", ZIP_CM_STORE}});
    ASSERT_TRUE(unzip_archive(archive(), dest()).has_value());
    EXPECT_FALSE(fs::is_symlink(dir.file("dest/f")));
    EXPECT_EQ(dir.read("dest/f"), "new");
    EXPECT_EQ(dir.read("dest/h"), "new");
    // "dest/h" shared its inode with this file, so truncating it in place would have changed the
    // victim even without a symbolic link.
    EXPECT_EQ(dir.read("outside/victim"), "keep");
    EXPECT_EQ(tree(outside()), std::vector<std::string>{"victim"});
}

TEST_F(UnzipTest, ReaderErrors) {
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string message;
    };
    // libzip's own wording is expected for faults inside an archive, and the system's error text
    // for a file that is not there.
    const Case cases[] = {
        {"encrypted",
         [&] {
             dir.write("src/secret", "hidden");
             zip_tool(dir.file("src"), {"-q", "-P", "pw", archive(), "secret"});
         },
         "Password required to decrypt file"},
        {"unsupported method",
         [&] {
             build_zip(archive(), {{"m.bin", "method", ZIP_CM_STORE}});
             patch_method(archive(), 6);
         },
         "Compression method not supported"},
        {"bad crc",
         [&] {
             // Stored without compression, the text appears as is in the archive. Changing its
             // case leaves the recorded checksum belonging to the old bytes.
             build_zip(archive(), {{"c.txt", "checksummed content", ZIP_CM_STORE}});
             patch_bytes(archive(), "checksummed", "CHECKSUMMED");
         },
         "Invalid checksum"},
        {"not a zip", [&] { dir.write("a.zip", "plain text, no archive"); }, "Not a zip archive"},
        {"missing", [&] { fs::remove(archive()); }, "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        // Starts each case without an archive, since the zip tool would add to the previous one.
        // Removing a missing file is not an error.
        fs::remove(archive());
        c.make();
        auto r = unzip_archive(archive(), dest());
        ASSERT_FALSE(r.has_value()) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
}

TEST_F(UnzipTest, MultiDiskArchiveIsRefused) {
    // Deflate can hardly shrink this noise, so 300000 bytes stay well above the 64 KiB part size
    // and fill several parts. The fixed seed gives the same bytes on every run.
    std::string noise;
    unsigned x = 12345;
    for (int i = 0; i < 300000; ++i) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after a short
        // period.
        noise += static_cast<char>(x >> 24);
    }
    dir.write("src/noise", noise);
    zip_tool(dir.file("src"), {"-q", "-s", "64k", archive(), "noise"});
    // Makes sure zip really split the archive; the last part keeps the name "a.zip", and that is
    // the one opened below.
    ASSERT_TRUE(fs::exists(dir.file("a.z01")));
    auto r = unzip_archive(archive(), dest());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Multi-disk zip archives not supported");
    EXPECT_TRUE(fs::is_empty(dest()));
}

// The member needs "a" as a directory, but a file has that name. Unlike a file in place of a file
// member, it is not replaced, and unpacking fails.
TEST_F(UnzipTest, FileInTheWayOfADirectoryFails) {
    dir.write("dest/a", "file");
    build_zip(archive(), {{"a/b", "x", ZIP_CM_STORE}});
    auto r = unzip_archive(archive(), dest());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Not a directory (os error 20)");
}

}  // namespace
// Only the destination itself must not be a link. "linked" is refused, while "linked/app" passes
// through the same link to a real directory and unpacks there.
TEST_F(UnzipTest, LinkedDestinationIsRefusedWhileALinkFurtherUpIsFollowed) {
    fs::create_directory_symlink(outside(), dir.file("linked"));
    build_zip(archive(), {{"f", "new", ZIP_CM_STORE}});
    auto refused = unzip_archive(archive(), dir.file("linked"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "refusing to write through symbolic link \"" + dir.file("linked") + "\"");
    EXPECT_TRUE(fs::is_empty(outside()));

    fs::create_directory(outside() + "/app");
    ASSERT_TRUE(unzip_archive(archive(), dir.file("linked/app")).has_value());
    EXPECT_EQ(dir.read("outside/app/f"), "new");
}

TEST_F(UnzipTest, DeepMemberPathsAreBounded) {
    // 255 directories stay just inside the limit of 256, and the whole path is still short enough
    // to be read back by name.
    std::string ok;
    for (int i = 0; i < 255; ++i) {
        ok += "d/";
    }
    build_zip(archive(), {{ok + "f", "deep", ZIP_CM_STORE}});
    platform::FlushSet flush;
    ASSERT_TRUE(unzip_archive(archive(), dest(), &flush).has_value());
    EXPECT_EQ(dir.read("dest/" + ok + "f"), "deep");

    // 5000 levels are far past the limit. The name takes 10001 bytes, which a zip header can still
    // hold, so the refusal comes from unpacking and not from building the archive.
    std::string deep;
    for (int i = 0; i < 5000; ++i) {
        deep += "d/";
    }
    build_zip(archive(), {{deep + "f", "deep", ZIP_CM_STORE}});
    auto refused = unzip_archive(archive(), dest(), &flush);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "archive member \"" + deep + "f\" is nested more than 256 directories deep");
}

TEST_F(UnzipTest, ArchiveSwappedForAFifoOrLinkIsRefusedWithoutBlocking) {
    // A plain open of a named pipe for reading waits for a writer. None ever comes here, so an
    // unpacker that waited would hang the test.
    ASSERT_EQ(::mkfifo(archive().c_str(), 0600), 0);
    auto fifo = unzip_archive(archive(), dest());
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error().message(), "\"" + archive() + "\" is not a regular file");

    fs::remove(archive());
    // The link leads to a valid archive, so the refusal can only be due to the link.
    build_zip(dir.file("real.zip"), {{"f", "x", ZIP_CM_STORE}});
    fs::create_symlink(dir.file("real.zip"), archive());
    EXPECT_FALSE(unzip_archive(archive(), dest()).has_value());
    EXPECT_TRUE(fs::is_empty(dest()));
}

// The bound is 256 times the size of the archive file. 8 MiB divided by 256 is 32 KiB, and the
// zeros deflate to far less than that, so the second member goes past the bound.
TEST_F(UnzipTest, ArchiveThatUnpacksPastItsBoundStopsAndItsOutputIsRemoved) {
    dir.write("dest/kept", "mine");
    const std::string zeros(std::size_t{8} * 1024 * 1024, '\0');
    build_zip(archive(), {{"a/small", "fine", ZIP_CM_DEFLATE}, {"a/b/bomb", zeros, ZIP_CM_DEFLATE}});
    const auto size = fs::file_size(archive());
    auto refused = unzip_archive(archive(), dest());
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(),
              "the archive unpacks to more than " + std::to_string(size * 256) + " bytes");
    // "a/small" was within the bound and comes first in the archive, yet it is removed too, along
    // with the directories made for it. The file that was there before stays.
    EXPECT_EQ(tree(dest()), std::vector<std::string>{"kept"});
}

}  // namespace qor::install
