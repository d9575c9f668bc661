// The install transaction on a hostile, power-cut device: links planted at
// every path the agent writes, permissions in force while each entry's own
// post-install command runs, stale backups next to a file a release keeps,
// and the order of flushes against the status save.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "agent_fixture.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

mode_t mode_of(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

mode_t default_mode() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

std::string make_zip(const TempDir& dir) {
    dir.write("zipsrc/conf/app.ini", "level=3\n");
    dir.write("zipsrc/readme.txt", "hello");
    run_tool("sh", {"-c", "cd '" + dir.file("zipsrc") + "' && zip -q -r ../bundle.zip conf readme.txt"});
    return dir.read("bundle.zip");
}

class TransactionTest : public AgentTest {
protected:
    // A fresh device and agent state for the next case of a table.
    void reset_device() {
        fs::remove_all(dir_.file("data"));
        fs::remove_all(device());
        fs::remove_all(outside());
        fs::create_directories(device());
        fs::create_directories(outside());
        write_file(victim(), "keep");
    }
    std::string outside() const { return dir_.file("outside"); }
    std::string trace_path() const { return dir_.file("trace.txt"); }

    // One run of the agent with the system calls that touch files traced.
    ProcessResult run_traced() {
        ProcessOptions options = traced_options();
        options.env["MORVANE_BACKEND_DEVICE"] = server_.base_url();
        options.cwd = dir_.path();
        return run_process("/usr/bin/strace",
                           {"-f", "-y", "-qq", "-o", trace_path(), "-e",
                            "trace=fsync,fdatasync,rename,renameat,renameat2,openat", QOR_BINARY, "--config",
                            config_path_, "--log-level", "info"},
                           options);
    }
    std::string victim() const { return dir_.file("outside/victim"); }

    manifest::FileEntry archive_entry() {
        manifest::FileEntry e = served_file("bundle.zip", device("bundle"), make_zip(scratch_));
        e.file_type = "archive";
        return e;
    }

    TempDir scratch_;
};

TEST_F(TransactionTest, PlantedLinksAreNeverFollowed) {
    struct Case {
        const char* name;
        bool archive;
        std::function<void()> plant;
        bool passes;
        std::function<void()> check;
    };
    const Case cases[] = {
        {"staged file", false, [&] { fs::create_symlink(victim(), device("a.morvane.new")); }, true,
         [&] { EXPECT_EQ(read_file(device("a.morvane.old")), "old"); }},
        {"backup", false, [&] { fs::create_symlink(victim(), device("a.morvane.old")); }, true,
         [&] { EXPECT_EQ(read_file(device("a.morvane.old")), "old"); }},
        {"destination", false,
         [&] {
             fs::remove(device("a"));
             fs::create_symlink(victim(), device("a"));
         },
         true,
         [&] {
             EXPECT_TRUE(fs::is_symlink(device("a.morvane.old")));
             EXPECT_EQ(mode_of(device("a")), default_mode());
         }},
        {"archive member", true,
         [&] {
             fs::create_directories(device("bundle"));
             fs::create_symlink(victim(), device("bundle/readme.txt"));
         },
         true, [&] { EXPECT_EQ(read_file(device("bundle/readme.txt")), "hello"); }},
        {"archive directory", true,
         [&] {
             fs::create_directories(device("bundle"));
             fs::create_directory_symlink(outside(), device("bundle/conf"));
         },
         false, [&] { EXPECT_FALSE(fs::exists(dir_.file("outside/app.ini"))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        write_file(device("a"), "old");
        ::chmod(victim().c_str(), 0640);
        c.plant();
        serve_manifest(release(1, {c.archive ? archive_entry() : served_file("a", device("a"), "new")}));

        const ProcessResult run = run_agent();

        EXPECT_EQ(run.exit_code, c.passes ? 0 : 1) << run.err;
        EXPECT_EQ(read_file(victim()), "keep");
        EXPECT_EQ(mode_of(victim()), 0640u);
        if (!c.archive) {
            EXPECT_FALSE(fs::is_symlink(device("a")));
            EXPECT_EQ(read_file(device("a")), "new");
        }
        c.check();
    }
}

// Each entry's post-install command already finds the file with the mode of
// the file it replaced: a program runs itself, a secret is never readable by
// others.
TEST_F(TransactionTest, ReplacedFilesHaveTheirModeBeforeTheirPostInstallCommand) {
    struct Case {
        const char* name;
        mode_t mode;  // of the file replaced; 0 when there was none
        std::string content;
        std::function<std::string(const std::string& path)> post_install;
        mode_t expected;
    };
    const Case cases[] = {
        {"program", 0755, "#!/bin/sh\nexit 0\n", [](const std::string& path) { return path; }, 0755},
        {"secret", 0600, "new secret",
         [&](const std::string& path) {
             return script("check_secret.sh",
                           "[ \"$(stat -c %a " + path + ")\" = 600 ] && grep -q new " + path);
         },
         0600},
        {"new file", 0, "fresh", [](const std::string&) { return std::string(); }, default_mode()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        const std::string path = device("f");
        if (c.mode != 0) {
            write_file(path, "#!/bin/sh\nexit 1\n");
            ::chmod(path.c_str(), c.mode);
        }
        manifest::FileEntry e = served_file("f", path, c.content);
        if (const std::string command = c.post_install(path); !command.empty()) {
            e.post_install = command;
        }
        serve_manifest(release(1, {e}));

        const ProcessResult run = run_agent();

        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(read_file(path), c.content);
        EXPECT_EQ(mode_of(path), c.expected);
        if (c.mode == 0) {
            EXPECT_THAT(run.err, HasSubstr("~~ failed to preserve initial permissions for \"" + path +
                                           "\"\nNo such file or directory (os error 2)\n"));
        }
    }
}

// Release 1 is installed and a stale backup of an older release sits next to
// its file. Release 2 changes that entry and fails: the file must hold
// release 1's content again, never the stale backup's, also when release 2
// keeps the content and changes only the entry's command.
TEST_F(TransactionTest, FailedReleaseNeverRestoresAStaleBackup) {
    struct Case {
        const char* name;
        std::string content;  // release 2's content for the file
    };
    const Case cases[] = {
        {"content changes", "two"},
        {"only the post-install command changes", "one"},
    };
    const std::string ok = script("ok.sh", "exit 0");
    const std::string fails = script("fails.sh", "exit 5");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        serve_manifest(release(1, {served_file("a1", device("a"), "one")}));
        ASSERT_EQ(run_agent().exit_code, 0);
        write_file(device("a.morvane.old"), "zero");

        manifest::FileEntry changed = served_file("a2", device("a"), c.content);
        changed.post_install = ok;
        auto info = release(2, {changed});
        info.post_install = fails;
        serve_manifest(info);

        const ProcessResult run = run_agent();

        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_THAT(run.err, HasSubstr("!! Post_install script err, reverting\n"));
        EXPECT_EQ(read_file(device("a")), "one");
        EXPECT_FALSE(fs::exists(persist("transaction.json")));
    }
}

// One traced run: system calls that touch files, in order.
class SyscallTrace {
public:
    explicit SyscallTrace(const std::string& path) {
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            lines_.push_back(line);
        }
    }

    static constexpr std::size_t npos = std::string::npos;

    [[nodiscard]] std::size_t last_rename_to(const std::string& target) const {
        return last([&](const std::string& line) { return renames_to(line, target); });
    }
    [[nodiscard]] std::size_t last_create(const std::string& path) const {
        return last([&](const std::string& line) {
            return line.find("openat(") != npos && line.find("\"" + path + "\"") != npos &&
                   line.find("O_CREAT") != npos;
        });
    }
    // Lines that flush the file or directory at `path`.
    [[nodiscard]] std::vector<std::size_t> flushes(const std::string& path) const {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const std::string& line = lines_[i];
            if ((line.find("fsync(") != npos || line.find("fdatasync(") != npos) &&
                line.find("<" + path + ">") != npos) {
                out.push_back(i);
            }
        }
        return out;
    }
    // The first save of a manifest file (a temporary file renamed over it)
    // after line `from`.
    [[nodiscard]] std::size_t save_after(const std::string& manifest_path, std::size_t from) const {
        return find(from, [&](const std::string& line) {
            return renames_to(line, manifest_path) && line.find(manifest_path + ".tmp") != npos;
        });
    }

private:
    // The target of a rename is its last path argument, whichever call made it.
    static bool renames_to(const std::string& line, const std::string& target) {
        if (line.find("rename") == npos) {
            return false;
        }
        const std::size_t close = line.rfind('"');
        const std::size_t open = close == npos || close == 0 ? npos : line.rfind('"', close - 1);
        return open != npos && line.substr(open + 1, close - open - 1) == target;
    }

    std::size_t find(std::size_t from, const std::function<bool(const std::string&)>& match) const {
        for (std::size_t i = from; i < lines_.size(); ++i) {
            if (match(lines_[i])) {
                return i;
            }
        }
        return npos;
    }
    std::size_t last(const std::function<bool(const std::string&)>& match) const {
        for (std::size_t i = lines_.size(); i-- > 0;) {
            if (match(lines_[i])) {
                return i;
            }
        }
        return npos;
    }

    std::vector<std::string> lines_;
};

// Every file the recorded status stands for, and every directory holding
// one, is flushed exactly once, after it got its name and before the status
// is saved.
TEST_F(TransactionTest, FilesAreFlushedBeforeTheStatusThatRecordsThem) {
    struct Case {
        const char* name;
        std::string config;
        bool post_reboot;
        const char* status_file;
        bool staged;  // the status stands for the staging files, not installed ones
    };
    const Case cases[] = {
        {"Pass", "", false, "manifest.current", false},
        {"PendingReboot", "", true, "manifest.tentative", false},
        {"PendingRestart", R"("stop_after_download":true)", false, "manifest.tentative", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_device();
        write_config(c.config);
        write_file(device("a"), "old");
        const std::vector<std::string> installed = {device("a"), device("sub/b")};
        auto info =
            release(1, {served_file("a", installed[0], "new a"), served_file("b", installed[1], "new b")});
        if (c.post_reboot) {
            info.post_reboot = script("post_reboot.sh", "exit 0");
        }
        serve_manifest(info);

        const ProcessResult run = run_traced();
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const SyscallTrace trace(trace_path());

        std::vector<std::string> files;
        std::vector<std::size_t> named_at;  // where each file got the name it is flushed under
        for (const std::string& path : installed) {
            files.push_back(c.staged ? path + ".morvane.new" : path);
            named_at.push_back(c.staged ? trace.last_create(files.back()) : trace.last_rename_to(path));
            ASSERT_NE(named_at.back(), SyscallTrace::npos) << files.back();
        }
        const std::size_t last_named = *std::max_element(named_at.begin(), named_at.end());
        const std::size_t saved = trace.save_after(persist(c.status_file), last_named);
        ASSERT_NE(saved, SyscallTrace::npos);

        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto flushes = trace.flushes(files[i]);
            ASSERT_EQ(flushes.size(), 1u) << files[i];
            EXPECT_GT(flushes[0], named_at[i]) << files[i];
            EXPECT_LT(flushes[0], saved) << files[i];
        }
        // A directory that gained a new one ("sub") is flushed when it does,
        // and each once more for the names the install gave.
        for (const std::string& directory : {device(), device("sub")}) {
            const auto flushes = trace.flushes(directory);
            ASSERT_FALSE(flushes.empty()) << directory;
            EXPECT_GT(flushes.back(), last_named) << directory;
            EXPECT_LT(flushes.back(), saved) << directory;
        }
    }
}

// A power cut after a failed release never brings its files back: the
// renames of the revert reach the disk before the failure that records them.
TEST_F(TransactionTest, RevertIsFlushedBeforeTheFailureThatRecordsIt) {
    reset_device();
    write_file(device("a"), "old");
    auto info = release(1, {served_file("a", device("a"), "new")});
    info.post_install = script("fails.sh", "exit 3");
    serve_manifest(info);

    const ProcessResult run = run_traced();

    ASSERT_EQ(run.exit_code, 1) << run.err;
    EXPECT_EQ(read_file(device("a")), "old");
    const SyscallTrace trace(trace_path());
    const std::size_t restored = trace.last_rename_to(device("a"));
    ASSERT_NE(restored, SyscallTrace::npos);
    const std::size_t saved = trace.save_after(persist("manifest.tentative"), restored);
    ASSERT_NE(saved, SyscallTrace::npos);
    const auto flushes = trace.flushes(device());
    EXPECT_TRUE(std::any_of(flushes.begin(), flushes.end(),
                            [&](std::size_t at) { return at > restored && at < saved; }));
}

}  // namespace
}  // namespace qor::test
