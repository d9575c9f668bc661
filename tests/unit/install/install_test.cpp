/*
 * Drives install_file, revert_file and record_entry against real files in a temporary directory
 * and compares contents, modes, log records and error texts. A plain file lives under three names:
 * the destination, the staged file that will replace it and the backup of what it replaced. An
 * install moves the destination to the backup and then the staged file to the destination; a
 * revert goes the other way. A revert may also be led by a record, which has to be made before the
 * install begins. Archive entries use the same calls but unpack into a directory and leave no
 * backup.
 */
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
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor::install {
namespace {

namespace fs = std::filesystem;
using log::Level;
using manifest::FileEntry;
using test::LogRecord;
using test::TempDir;

// Masks off the file type, so a regular file with st_mode 0100444 gives 0444. A failed stat gives
// 0, which cannot pass for the modes expected below.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// gtest builds a new fixture object for every test, so each one starts with its own directory and
// log capture and can reuse short names such as "f".
class InstallTest : public ::testing::Test {
protected:
    // Sets just the name and the destination. Hooks and file type keep their defaults, so a test
    // that needs them sets them on the returned entry.
    FileEntry entry(const std::string& name) const {
        FileEntry e;
        e.name = name;
        e.install_location = dir.file(name);
        return e;
    }
    // Returns the full path, ready for pre_install or post_install. The execute bits let the file
    // be run by its path through the "#!/bin/sh" line.
    std::string script(const std::string& name, const std::string& body) const {
        const std::string path = dir.write(name, "#!/bin/sh\n" + body);
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // Expected texts go through the same quoting as the installer's messages, so they also match
    // for paths that need escaping.
    static std::string q(const std::string& path) { return qor::quoted(path); }
    LogRecord info(std::string m) const { return {Level::Info, "qor::file", std::move(m)}; }

    TempDir dir;
    // The file installer's records.
    [[nodiscard]] std::vector<LogRecord> records() const { return logs.records("qor::file"); }

    // Tests that check install and revert separately clear this in between, because they compare
    // the whole list of records.
    test::LogCapture logs;
};

// The suffix follows the last extension instead of replacing it. All three names share one
// directory, so the moves between them are renames within it.
TEST_F(InstallTest, PathsAppendSuffixesToTheWholePath) {
    FileEntry e;
    e.install_location = "/opt/app/tool.tar.gz";
    EXPECT_EQ(staging_path(e), "/opt/app/tool.tar.gz.morvane.new");
    EXPECT_EQ(backup_path(e), "/opt/app/tool.tar.gz.morvane.old");
}

// Before the install the three names hold "old", "stale backup" and "new"; afterwards the
// destination holds "new", the backup "old", and the staged name is gone.
TEST_F(InstallTest, ReplacesFileKeepsBackupAndRestoresPermissions) {
    const FileEntry e = entry("tool");
    dir.write("tool", "old");
    ::chmod(e.install_location.c_str(), 0444);
    // A backup left by an earlier install must give way to the file being replaced now, or a
    // revert would bring back the wrong version.
    dir.write("tool.morvane.old", "stale backup");
    dir.write("tool.morvane.new", "new");
    ::chmod(staging_path(e).c_str(), 0600);

    ASSERT_TRUE(install_file(e).has_value());
    EXPECT_EQ(dir.read("tool"), "new");
    EXPECT_EQ(dir.read("tool.morvane.old"), "old");
    EXPECT_FALSE(fs::exists(staging_path(e)));
    // 0444 comes from the replaced file; the staged file's own 0600 would show here if the mode
    // were not carried over.
    EXPECT_EQ(mode_of(e.install_location), 0444u);
    EXPECT_EQ(records(), (std::vector<LogRecord>{
                             info("keeping old version " + q(e.install_location) + " @ " + q(backup_path(e))),
                             info("installing " + q(staging_path(e)) + " @ " + q(e.install_location)),
                         }));

    // Drops the two install records so that the next comparison sees the revert alone.
    logs.clear();
    revert_file(e);
    EXPECT_EQ(dir.read("tool"), "old");
    EXPECT_FALSE(fs::exists(backup_path(e)));
    EXPECT_EQ(records(),
              std::vector<LogRecord>{info("reverting " + q(backup_path(e)) + " @ " + q(e.install_location))});
}

// With no earlier file, the missing backup is logged as information and the missing mode as a
// warning, and the install still succeeds. The space and quotes in the name put the quoting to
// work in every message.
TEST_F(InstallTest, NewFileLogsMissingBackupAndPermissionWarningAndRevertDeletesIt) {
    const FileEntry e = entry("sub dir/new \"file\"");
    dir.write("sub dir/new \"file\".morvane.new", "fresh");
    ASSERT_TRUE(install_file(e).has_value());
    EXPECT_EQ(dir.read("sub dir/new \"file\""), "fresh");
    const std::vector<LogRecord> expected{
        info("keeping old version " + q(e.install_location) + " @ " + q(backup_path(e))),
        info("file @ " + q(backup_path(e)) + " does not exist yet, nothing to backup"),
        info("installing " + q(staging_path(e)) + " @ " + q(e.install_location)),
        {Level::Warn, "qor::file",
         "failed to preserve initial permissions for " + q(e.install_location) +
             "\nNo such file or directory (os error 2)"},
    };
    EXPECT_EQ(records(), expected);
    // Checks the test's own premise: the quoted path really holds escaped quotes, so the records
    // compared above cover escaping.
    EXPECT_NE(q(e.install_location).find("\\\"file\\\""), std::string::npos);

    logs.clear();
    // The install used up the staged file, so another is written to show that a revert clears it
    // too.
    dir.write("sub dir/new \"file\".morvane.new", "leftover");
    // Without a record, a missing backup is what tells the revert that the destination was new and
    // has to be deleted.
    revert_file(e);
    EXPECT_FALSE(fs::exists(e.install_location));
    EXPECT_FALSE(fs::exists(staging_path(e)));
    EXPECT_EQ(
        records(),
        (std::vector<LogRecord>{
            info("reverting " + q(backup_path(e)) + " @ " + q(e.install_location)),
            info("file @ " + q(backup_path(e)) + " did not exist, will clear file " + q(e.install_location)),
        }));
}

// The command fails before the first rename, so all three names are as they were, no record is
// logged and the staged file is still there for another attempt.
TEST_F(InstallTest, FailingPreInstallChangesNothing) {
    FileEntry e = entry("f");
    e.pre_install = script("pre.sh", "echo no; exit 2\n");
    dir.write("f", "old");
    dir.write("f.morvane.new", "new");
    auto r = install_file(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "FailPreInstall");
    EXPECT_EQ(r.error().status(), UpdateStatus::FailPreInstall);
    // The outer error carries just the status name. The script's path, exit status and output are
    // in its cause, with the newline from "echo no" shown escaped.
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(),
              "script: " + *e.pre_install + "\nstatus: 2\nstdout: \"no\\n\"\nstderr: \"\"");
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(dir.read("f.morvane.new"), "new");
    EXPECT_FALSE(fs::exists(backup_path(e)));
    EXPECT_TRUE(records().empty());
}

// The script exits with 1 only if it finds "new" in the destination. If the old content were still
// there it would exit with 0, the install would succeed and the first assertion would fail.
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
    EXPECT_FALSE(fs::exists(staging_path(e)));
    // The revert's own record comes last, so restoring the backup raised no further message.
    EXPECT_EQ(records().back(), info("reverting " + q(backup_path(e)) + " @ " + q(e.install_location)));
}

// The very first rename fails here, so the staged file has not moved and the destination needs no
// restoring.
TEST_F(InstallTest, BackupRenameFailureChangesNothing) {
    const FileEntry e = entry("f");
    dir.write("f", "old");
    dir.write("f.morvane.new", "new");
    dir.write("f.morvane.old/occupied", "x");  // a non-empty directory cannot be replaced by a file
    auto r = install_file(e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
    // The failing hooks above set a status; a plain file system error leaves it empty.
    EXPECT_EQ(r.error().status(), std::nullopt);
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_EQ(dir.read("f.morvane.new"), "new");
}

TEST_F(InstallTest, MissingStagedFileChangesNothing) {
    const FileEntry e = entry("f");
    dir.write("f", "old");
    auto r = install_file(e);  // no staged file
    ASSERT_FALSE(r.has_value());
    // The outer message names both paths, while the operating system's reason is kept in the
    // cause.
    EXPECT_EQ(r.error().message(), "err install " + q(staging_path(e)) + " @ " + q(e.install_location));
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_EQ(r.error().cause()->message(), "No such file or directory (os error 2)");
    EXPECT_EQ(r.error().status(), std::nullopt);
    // The destination is never moved aside without a file to take its place.
    EXPECT_EQ(dir.read("f"), "old");
    EXPECT_FALSE(fs::exists(backup_path(e)));
}

// The script deletes the destination, leaving no file whose mode could be restored. The install
// still counts as done, and the last record is plain information instead of a warning.
TEST_F(InstallTest, PermissionRestoreFailureIsIgnored) {
    FileEntry e = entry("f");
    e.post_install = script("post.sh", "rm " + dir.file("f") + "\n");
    dir.write("f", "old");
    dir.write("f.morvane.new", "new");
    EXPECT_TRUE(install_file(e).has_value());
    EXPECT_EQ(records().back().level, Level::Info);
}

// A non-empty directory at the destination makes the rename of the backup fail with error 21. The
// failure shows up in the log, the backup keeps its content, and the staged file is removed all
// the same.
TEST_F(InstallTest, RevertRenameErrorIsLoggedAndStagedFileStillRemoved) {
    const FileEntry e = entry("f");
    dir.write("f/inside", "a directory now");
    dir.write("f.morvane.old", "backup");
    dir.write("f.morvane.new", "staged");
    revert_file(e);
    EXPECT_EQ(records().back(), (LogRecord{Level::Error, "qor::file",
                                           "error while reverting " + q(e.install_location) +
                                               " - Is a directory (os error 21)"}));
    EXPECT_EQ(dir.read("f.morvane.old"), "backup");
    EXPECT_FALSE(fs::exists(staging_path(e)));
}

// An install cut short at any point, then reverted with the record made
// before it began, any number of times: the original comes back, a stale
// backup never does, and with KeepNew the new content goes back to the
// staged file for the next attempt.
TEST_F(InstallTest, RecordedRevertBringsBackTheOriginalFromAnyPoint) {
    FileEntry e = entry("f");
    const auto nothing = [] {};
    // These steps repeat the installer's renames by hand, so a case can stop between any two of
    // them as a cut would.
    const auto backup_made = [&] { fs::rename(e.install_location, backup_path(e)); };
    const auto moved_in = [&] { fs::rename(staging_path(e), e.install_location); };
    const auto stale_backup = [&] { dir.write("f.morvane.old", "older"); };
    struct Case {
        const char* name;
        bool existed;                              // "orig" was there when the record was made
        std::vector<std::function<void()>> steps;  // what the install did before the cut
        std::string after_revert;                  // empty: no file
    };
    // Take "new file moved in, stale backup": the destination holds "new" and the backup "older".
    // Going by the backup alone would install "older", but the record says there was no original,
    // so the destination is deleted.
    const Case cases[] = {
        {"nothing done yet, stale backup", true, {stale_backup}, "orig"},
        {"backup made", true, {backup_made}, "orig"},
        {"moved in", true, {backup_made, moved_in}, "orig"},
        {"new file, nothing done, stale backup", false, {stale_backup}, ""},
        {"new file moved in, stale backup", false, {stale_backup, moved_in}, ""},
        {"first attempt", true, {nothing}, "orig"},
    };
    for (const RevertMode mode : {RevertMode::Discard, RevertMode::KeepNew}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (mode == RevertMode::KeepNew ? ", keep new" : ", discard"));
            for (const std::string& path : {e.install_location, staging_path(e), backup_path(e)}) {
                // Removing a missing path is not an error, so this clears whatever the previous
                // case left. A leftover backup would otherwise act as a stale one in cases that do
                // not ask for it.
                fs::remove(path);
            }
            if (c.existed) {
                dir.write("f", "orig");
            }
            dir.write("f.morvane.new", "new");
            // The record has to be made after the original and staged files are written and before
            // the first step, since it describes the state to go back to.
            auto record = record_entry(e);
            ASSERT_TRUE(record.has_value());
            for (const auto& step : c.steps) {
                step();
            }
            revert_file(e, &*record, mode);
            revert_file(e, &*record, mode);  // a revert cut short is done again
            if (c.after_revert.empty()) {
                EXPECT_FALSE(fs::exists(e.install_location));
            } else {
                EXPECT_EQ(dir.read("f"), c.after_revert);
            }
            // For "moved in", KeepNew turns destination "new" and backup "orig" into destination
            // "orig" and staged "new". Discard restores the same original but leaves no staged
            // file.
            if (mode == RevertMode::KeepNew) {
                EXPECT_EQ(dir.read("f.morvane.new"), "new");
            } else {
                EXPECT_FALSE(fs::exists(staging_path(e)));
            }
            // Being whole means matching the recorded original, which includes having no file
            // where there was none. A discarded staged file does not count against it.
            EXPECT_TRUE(is_whole(e, *record));
        }
    }
}

// The record knows files by content: the same bytes under a new inode (a
// copy, a remount) are still the original.
TEST_F(InstallTest, RecordKnowsTheOriginalByContent) {
    FileEntry e = entry("f");
    dir.write("f", "orig");
    dir.write("f.morvane.new", "new");
    auto record = record_entry(e);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(install_file(e).has_value());
    const std::string copy = dir.file("copy");
    // The copy is made while the first backup still exists, so the two cannot share an inode
    // number. Removing the backup first could let the copy reuse it.
    fs::copy_file(backup_path(e), copy);
    fs::remove(backup_path(e));
    fs::rename(copy, backup_path(e));

    // The destination still holds "new" here; it becomes whole once the revert has put "orig"
    // back.
    EXPECT_FALSE(is_whole(e, *record));
    revert_file(e, &*record);
    EXPECT_EQ(dir.read("f"), "orig");
    EXPECT_TRUE(is_whole(e, *record));
}

// A plain file entry must not push a whole directory aside. The refusal comes before the backup
// rename, so the directory and its contents stay where they are.
TEST_F(InstallTest, DirectoryDestinationIsRefusedWithoutMovingIt) {
    FileEntry e = entry("d");
    fs::create_directories(dir.file("d/inner"));
    dir.write("d.morvane.new", "new");
    auto r = install_file(e);
    ASSERT_FALSE(r.has_value());
    // report() adds the cause below the outer message, whereas message() in the tests above gives
    // the outer message alone.
    EXPECT_EQ(r.error().report(), "err install " + q(staging_path(e)) + " @ " + q(e.install_location) +
                                      "\n\nCaused by:\n    the destination is a directory");
    EXPECT_TRUE(fs::is_directory(dir.file("d/inner")));
    EXPECT_FALSE(fs::exists(backup_path(e)));
}

// Adds archive entries to the plain fixture; paths, scripts and log checks work as before, but the
// destination is now a directory.
class ArchiveInstallTest : public InstallTest {
protected:
    FileEntry archive_entry(const std::string& name) const {
        FileEntry e = entry(name);
        e.file_type = "archive";
        return e;
    }
    // zip runs inside "zsrc" so that the members are called "d/f" and "top", without the temporary
    // directory's path. The archive is written straight to the staged name, whose parent directory
    // has to exist by then.
    void make_archive(const FileEntry& e) const {
        dir.write("zsrc/d/f", "inner");
        dir.write("zsrc/top", "top");
        test::ProcessOptions options;
        options.cwd = dir.file("zsrc");
        ASSERT_EQ(
            test::run_process("/usr/bin/zip", {"-q", "-r", staging_path(e), "d", "top"}, options).exit_code,
            0);
    }
};

// The parent "app" exists but "app/data" does not, so the install has to create it. There is no
// earlier directory to take a mode from, which explains the single warning.
TEST_F(ArchiveInstallTest, UnpacksIntoNewDirectoryAndRevertLeavesIt) {
    const FileEntry e = archive_entry("app/data");
    std::filesystem::create_directories(dir.file("app"));
    make_archive(e);
    ASSERT_TRUE(install_file(e).has_value());
    EXPECT_EQ(dir.read("app/data/d/f"), "inner");
    EXPECT_EQ(dir.read("app/data/top"), "top");
    EXPECT_FALSE(fs::exists(staging_path(e)));
    EXPECT_FALSE(fs::exists(backup_path(e)));
    EXPECT_EQ(records(),
              (std::vector<LogRecord>{{Level::Warn, "qor::file",
                                       "failed to preserve initial permissions for " + q(e.install_location) +
                                           "\nNo such file or directory (os error 2)"}}));
    // With no backup, a plain file would be deleted at this point; an unpacked directory is left
    // alone.
    revert_file(e);
    EXPECT_EQ(dir.read("app/data/d/f"), "inner");
}

// Unpacking adds to the directory instead of replacing it, so "kept" survives beside "top". The
// earlier mode could be read, so there is no warning either.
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
    EXPECT_TRUE(records().empty());
}

TEST_F(ArchiveInstallTest, Failures) {
    struct Case {
        const char* name;
        std::function<void(const FileEntry&)> setup;
        std::string message;
    };
    // The name is also the destination, so the cases do not disturb one another. In the first,
    // "blocker" is a file, which makes any path below it fail with error 20.
    const Case cases[] = {
        {"blocker/data", [&](const FileEntry&) { dir.write("blocker", "a file"); },
         "Not a directory (os error 20)"},
        {"no-staged-file", [&](const FileEntry&) {}, "No such file or directory (os error 2)"},
        {"not-an-archive", [&](const FileEntry& e) { test::write_file(staging_path(e), "junk"); },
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

// The hook fails after unpacking, and the entry reports the same status as a plain file would, but
// the new members are not taken out again.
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
