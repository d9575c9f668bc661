#include "install/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor::install {
namespace {

namespace fs = std::filesystem;
using log::Level;
using manifest::FileEntry;
using test::TempDir;

struct Record {
    Level level;
    std::string target;
    std::string message;
    bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << static_cast<int>(r.level) << " " << r.target << " " << r.message;
}

mode_t mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_max_level(Level::Trace);
        log::set_observer([this](Level level, std::string_view target, std::string_view message) {
            if (target == "qor::file") {
                records.push_back({level, std::string(target), std::string(message)});
            }
        });
    }
    void TearDown() override {
        log::set_observer(nullptr);
        log::set_max_level(Level::Error);
    }

    FileEntry entry(const std::string& name) const {
        FileEntry e;
        e.name = name;
        e.install_location = dir.file(name);
        return e;
    }
    std::string script(const std::string& name, const std::string& body) const {
        const std::string path = dir.write(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    static std::string q(const std::string& path) { return qor::quoted(path); }
    Record info(std::string m) const { return {Level::Info, "qor::file", std::move(m)}; }

    TempDir dir;
    std::vector<Record> records;
};

TEST_F(InstallTest, PathsAppendSuffixesToTheWholePath) {
    FileEntry e;
    e.install_location = "/opt/app/tool.tar.gz";
    EXPECT_EQ(staged_path(e), "/opt/app/tool.tar.gz.morvane.new");
    EXPECT_EQ(backup_path(e), "/opt/app/tool.tar.gz.morvane.old");
}

TEST_F(InstallTest, ReplacesFileKeepsBackupAndRestoresPermissions) {
    const FileEntry e = entry("tool");
    dir.write("tool", "old");
    ::chmod(e.install_location.c_str(), 0444);
    dir.write("tool.morvane.old", "stale backup");
    dir.write("tool.morvane.new", "new");
    ::chmod(staged_path(e).c_str(), 0600);

    ASSERT_TRUE(install_file(e).has_value());
    EXPECT_EQ(dir.read("tool"), "new");
    EXPECT_EQ(dir.read("tool.morvane.old"), "old");
    EXPECT_FALSE(fs::exists(staged_path(e)));
    EXPECT_EQ(mode_of(e.install_location), 0444u);
    EXPECT_EQ(records, (std::vector<Record>{
                           info("keeping old version " + q(e.install_location) + " @ " + q(backup_path(e))),
                           info("installing " + q(staged_path(e)) + " @ " + q(e.install_location)),
                       }));

    records.clear();
    revert_file(e);
    EXPECT_EQ(dir.read("tool"), "old");
    EXPECT_FALSE(fs::exists(backup_path(e)));
    EXPECT_EQ(records,
              std::vector<Record>{info("reverting " + q(backup_path(e)) + " @ " + q(e.install_location))});
}

TEST_F(InstallTest, NewFileLogsMissingBackupAndPermissionWarningAndRevertDeletesIt) {
    const FileEntry e = entry("sub dir/new \"file\"");
    dir.write("sub dir/new \"file\".morvane.new", "fresh");
    ASSERT_TRUE(install_file(e).has_value());
    EXPECT_EQ(dir.read("sub dir/new \"file\""), "fresh");
    const std::vector<Record> expected{
        info("keeping old version " + q(e.install_location) + " @ " + q(backup_path(e))),
        info("file @ " + q(backup_path(e)) + " does not exist yet, nothing to backup"),
        info("installing " + q(staged_path(e)) + " @ " + q(e.install_location)),
        {Level::Warn, "qor::file",
         "failed to preserve initial permissions for " + q(e.install_location) +
             "\nNo such file or directory (os error 2)"},
    };
    EXPECT_EQ(records, expected);
    EXPECT_NE(q(e.install_location).find("\\\"file\\\""), std::string::npos);

    records.clear();
    dir.write("sub dir/new \"file\".morvane.new", "leftover");
    revert_file(e);
    EXPECT_FALSE(fs::exists(e.install_location));
    EXPECT_FALSE(fs::exists(staged_path(e)));
    EXPECT_EQ(
        records,
        (std::vector<Record>{
            info("reverting " + q(backup_path(e)) + " @ " + q(e.install_location)),
            info("file @ " + q(backup_path(e)) + " did not exist, will clear file " + q(e.install_location)),
        }));
}

TEST_F(InstallTest, FailingPreInstallChangesNothing) {
    FileEntry e = entry("f");
    e.pre_install = script("pre.sh", "echo no; exit 2\n");
    dir.write("f", "old");
    dir.write("f.morvane.new", "new");
    auto r = install_file(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "FailPreInstall");
    EXPECT_EQ(r.error().status(), UpdateStatus::FailPreInstall);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(),
              "script: " + *e.pre_install + "\nstatus: 2\nstdout: \"no\\n\"\nstderr: \"\"");
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(dir.read("f.morvane.new"), "new");
    EXPECT_FALSE(fs::exists(backup_path(e)));
    EXPECT_TRUE(records.empty());
}

TEST_F(InstallTest, FailingPostInstallRevertsToThePreviousFile) {
    FileEntry e = entry("f");
    // The command sees the new content in place before it fails.
    e.post_install = script("post.sh", "grep -q new " + dir.file("f") + " && exit 1\nexit 0\n");
    dir.write("f", "old");
    dir.write("f.morvane.new", "new");
    auto r = install_file(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "FailPostInstall");
    EXPECT_EQ(r.error().status(), UpdateStatus::FailPostInstall);
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message().substr(0, 8), "script: ");
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_FALSE(fs::exists(backup_path(e)));
    EXPECT_FALSE(fs::exists(staged_path(e)));
    EXPECT_EQ(records.back(), info("reverting " + q(backup_path(e)) + " @ " + q(e.install_location)));
}

TEST_F(InstallTest, BackupRenameFailureChangesNothing) {
    const FileEntry e = entry("f");
    dir.write("f", "old");
    dir.write("f.morvane.new", "new");
    dir.write("f.morvane.old/occupied", "x");  // a non-empty directory cannot be replaced by a file
    auto r = install_file(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(r.error().status(), std::nullopt);
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(dir.read("f.morvane.new"), "new");
}

TEST_F(InstallTest, MissingStagedFileChangesNothing) {
    const FileEntry e = entry("f");
    dir.write("f", "old");
    auto r = install_file(e);  // no staged file
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "err install " + q(staged_path(e)) + " @ " + q(e.install_location));
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "No such file or directory (os error 2)");
    EXPECT_EQ(r.error().status(), std::nullopt);
    // The destination is never moved aside without a file to take its place.
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_FALSE(fs::exists(backup_path(e)));
}

TEST_F(InstallTest, PermissionRestoreFailureIsIgnored) {
    FileEntry e = entry("f");
    e.post_install = script("post.sh", "rm " + dir.file("f") + "\n");
    dir.write("f", "old");
    dir.write("f.morvane.new", "new");
    EXPECT_TRUE(install_file(e).has_value());
    EXPECT_EQ(records.back().level, Level::Info);
}

TEST_F(InstallTest, RevertRenameErrorIsLoggedAndStagedFileStillRemoved) {
    const FileEntry e = entry("f");
    dir.write("f/inside", "a directory now");
    dir.write("f.morvane.old", "backup");
    dir.write("f.morvane.new", "staged");
    revert_file(e);
    EXPECT_EQ(records.back(),
              (Record{Level::Error, "qor::file",
                      "error while reverting " + q(e.install_location) + " - Is a directory (os error 21)"}));
    EXPECT_EQ(dir.read("f.morvane.old"), "backup");
    EXPECT_FALSE(fs::exists(staged_path(e)));
}

// A second attempt of the same release after a crash, with the journal the
// first attempt wrote: whatever the first one left behind, installing keeps
// the original and reverting brings it back.
TEST_F(InstallTest, JournalKeepsTheOriginalThroughAnInterruptedAttempt) {
    FileEntry e = entry("f");
    e.hash = *sha256_hex("new");
    const auto nothing = [] {};
    const auto backup_made = [&] { fs::rename(e.install_location, backup_path(e)); };
    const auto moved_in = [&] {
        backup_made();
        dir.write("f", "new");
    };
    const auto stale_backup = [&] { dir.write("f.morvane.old", "older"); };
    const auto new_file_moved_in = [&] { dir.write("f", "new"); };
    struct Case {
        const char* name;
        bool existed;                   // "orig" was there when the journal was written
        std::function<void()> earlier;  // what the interrupted attempt left
        bool staged;                    // downloaded again for this attempt
        bool placed_before;             // the interrupted attempt had put it in place
        bool install;                   // false: the entry is only reverted
        std::string after_revert;       // empty: no file
    };
    const Case cases[] = {
        {"backup made, staged again", true, backup_made, true, true, true, "orig"},
        {"moved in, staged again", true, moved_in, true, true, true, "orig"},
        {"moved in, staged file used up", true, moved_in, false, true, true, "orig"},
        {"stale backup of an older release", true, stale_backup, true, false, true, "orig"},
        {"stale backup, never installed", true, stale_backup, false, false, false, "orig"},
        {"new file moved in, staged again", false, new_file_moved_in, true, true, true, ""},
        {"new file moved in, staged file used up", false, new_file_moved_in, false, true, true, ""},
        {"first attempt", true, nothing, true, false, true, "orig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path : {e.install_location, staged_path(e), backup_path(e)}) {
            fs::remove(path);
        }
        if (c.existed) {
            dir.write("f", "orig");
        }
        fs::remove(dir.file("journal"));
        auto journal = InstallJournal::load(dir.file("journal"), "release", 2);
        ASSERT_TRUE(journal.record({e}).has_value());
        c.earlier();
        if (c.staged) {
            dir.write("f.morvane.new", "new");
        }
        EXPECT_EQ(placed_by_earlier_attempt(e, journal), c.placed_before);
        if (c.install) {
            ASSERT_TRUE(install_file(e, {&journal, nullptr}).has_value());
            EXPECT_EQ(dir.read("f"), "new");
        }
        revert_file(e, &journal);
        if (c.after_revert.empty()) {
            EXPECT_FALSE(fs::exists(e.install_location));
        } else {
            EXPECT_EQ(dir.read("f"), c.after_revert);
        }
        EXPECT_FALSE(fs::exists(staged_path(e)));
    }
}

// A compressed download's hash is not the hash of what is installed; the
// staged file the journal recorded still marks the entry as moved in.
TEST_F(InstallTest, RecordedStagedFileCountsAsInstalledOnceMovedIn) {
    FileEntry e = entry("f");
    e.hash = *sha256_hex("the compressed form");
    dir.write("f", "orig");
    dir.write("f.morvane.new", "new");
    auto journal = InstallJournal::load(dir.file("journal"), "release", 2);
    ASSERT_TRUE(journal.record({e}).has_value());
    fs::rename(e.install_location, backup_path(e));
    fs::rename(staged_path(e), e.install_location);

    ASSERT_TRUE(install_file(e, {&journal, nullptr}).has_value());
    EXPECT_EQ(dir.read("f"), "new");
    EXPECT_EQ(dir.read("f.morvane.old"), "orig");
    revert_file(e, &journal);
    EXPECT_EQ(dir.read("f"), "orig");
}

TEST_F(InstallTest, JournalIsReadBackOnlyForTheSameRelease) {
    const FileEntry e = entry("f");
    dir.write("f", "orig");
    auto first = InstallJournal::load(dir.file("journal"), "release", 2);
    ASSERT_TRUE(first.record({e}).has_value());
    EXPECT_EQ(mode_of(dir.file("journal")), 0600u);
    dir.write("f", "replaced");  // a new inode, as after a move into place

    auto again = InstallJournal::load(dir.file("journal"), "release", 2);
    ASSERT_NE(again.find(e.install_location), nullptr);
    EXPECT_TRUE(again.find(e.install_location)->existed);
    EXPECT_EQ(again.find(e.install_location)->ino, first.find(e.install_location)->ino);
    ASSERT_TRUE(again.record({e, entry("g")}).has_value());  // adds g, keeps f as recorded
    EXPECT_EQ(InstallJournal::load(dir.file("journal"), "release", 2).entries().size(), 2u);
    EXPECT_EQ(again.find(e.install_location)->ino, first.find(e.install_location)->ino);

    for (const auto& [id, version] : {std::pair<const char*, std::uint32_t>{"release", 3}, {"other", 2}}) {
        EXPECT_TRUE(InstallJournal::load(dir.file("journal"), id, version).entries().empty())
            << id << version;
    }
    again.remove();
    EXPECT_FALSE(fs::exists(dir.file("journal")));
}

TEST_F(InstallTest, StagedFileMissingAndDestinationNotTheNewContentChangesNothing) {
    FileEntry e = entry("f");
    e.hash = *sha256_hex("new");
    dir.write("f", "half written");
    auto journal = InstallJournal::load(dir.file("journal"), "release", 2);
    ASSERT_TRUE(journal.record({e}).has_value());
    auto r = install_file(e, {&journal, nullptr});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "err install " + q(staged_path(e)) + " @ " + q(e.install_location));
    EXPECT_EQ(dir.read("f"), "half written");
    EXPECT_FALSE(fs::exists(backup_path(e)));
}

class ArchiveInstallTest : public InstallTest {
protected:
    FileEntry archive_entry(const std::string& name) const {
        FileEntry e = entry(name);
        e.file_type = "archive";
        return e;
    }
    void make_archive(const FileEntry& e) const {
        dir.write("zsrc/d/f", "inner");
        dir.write("zsrc/top", "top");
        test::ProcessOptions options;
        options.cwd = dir.file("zsrc");
        ASSERT_EQ(
            test::run_process("/usr/bin/zip", {"-q", "-r", staged_path(e), "d", "top"}, options).exit_code,
            0);
    }
};

TEST_F(ArchiveInstallTest, UnpacksIntoNewDirectoryAndRevertLeavesIt) {
    const FileEntry e = archive_entry("app/data");
    std::filesystem::create_directories(dir.file("app"));
    make_archive(e);
    ASSERT_TRUE(install_file(e).has_value());
    EXPECT_EQ(dir.read("app/data/d/f"), "inner");
    EXPECT_EQ(dir.read("app/data/top"), "top");
    EXPECT_FALSE(fs::exists(staged_path(e)));
    EXPECT_FALSE(fs::exists(backup_path(e)));
    EXPECT_EQ(records,
              (std::vector<Record>{{Level::Warn, "qor::file",
                                    "failed to preserve initial permissions for " + q(e.install_location) +
                                        "\nNo such file or directory (os error 2)"}}));
    revert_file(e);
    EXPECT_EQ(dir.read("app/data/d/f"), "inner");
}

TEST_F(ArchiveInstallTest, ExistingDirectoryKeepsItsPermissions) {
    const FileEntry e = archive_entry("data");
    fs::create_directories(e.install_location);
    ::chmod(e.install_location.c_str(), 0750);
    dir.write("data/kept", "kept");
    make_archive(e);
    ASSERT_TRUE(install_file(e).has_value());
    EXPECT_EQ(dir.read("data/kept"), "kept");
    EXPECT_EQ(dir.read("data/top"), "top");
    EXPECT_EQ(mode_of(e.install_location), 0750u);
    EXPECT_TRUE(records.empty());
}

TEST_F(ArchiveInstallTest, Failures) {
    struct Case {
        const char* name;
        std::function<void(const FileEntry&)> setup;
        std::string message;
    };
    const Case cases[] = {
        {"blocker/data", [&](const FileEntry&) { dir.write("blocker", "a file"); },
         "Not a directory (os error 20)"},
        {"no-staged-file", [&](const FileEntry&) {}, "No such file or directory (os error 2)"},
        {"not-an-archive", [&](const FileEntry& e) { test::write_file(staged_path(e), "junk"); },
         "Not a zip archive"},
    };
    for (const Case& c : cases) {
        const FileEntry e = archive_entry(c.name);
        c.setup(e);
        auto r = install_file(e);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_EQ(r.error().status(), std::nullopt) << c.name;
    }
}

TEST_F(ArchiveInstallTest, FailedPostInstallKeepsUnpackedFiles) {
    FileEntry e = archive_entry("data");
    e.post_install = script("post.sh", "exit 9\n");
    make_archive(e);
    auto r = install_file(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status(), UpdateStatus::FailPostInstall);
    // No backup exists for an archive; the destination is a directory and stays.
    EXPECT_EQ(dir.read("data/top"), "top");
}

}  // namespace
}  // namespace qor::install
