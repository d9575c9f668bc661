// The transaction across crashes and other agents: the agent is killed at
// each rename of an update (each step it takes on disk), then whatever
// comes next must find a whole release: every file of the release
// manifest.current names, its originals never lost, its success reported
// exactly once. Also: two agents on one directory, a full persistent
// directory, owner and group kept, and a staged file altered while an
// install waits for a restart.
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "agent_fixture.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// What each release puts where; absent names are no file.
const std::map<std::uint32_t, std::map<std::string, std::string>> kReleases = {
    {1, {{"a", "a1"}, {"b", "b1"}}},
    {2, {{"a", "a2"}, {"b", "b2"}, {"c", "c2"}}},
    {3, {{"a", "a3"}, {"b", "b3"}, {"c", "c3"}}},
};

class AgentRecoveryTest : public AgentTest {
protected:
    manifest::ManifestInfo make_release(std::uint32_t version) {
        std::vector<manifest::FileEntry> files;
        for (const auto& [name, content] : kReleases.at(version)) {
            files.push_back(served_file(name + std::to_string(version), device(name), content));
        }
        return release(version, files);
    }

    void fresh_device_with_release_1() {
        fs::remove_all(dir_.file("data"));
        fs::remove_all(device());
        fs::create_directories(device());
        serve_manifest(make_release(1));
        ASSERT_EQ(run_agent().exit_code, 0);
    }

    // The run of `info` killed at its `n`-th rename; false when it ended first.
    bool run_killed_at_rename(int n) {
        ProcessOptions options = traced_options();
        options.env["MORVANE_BACKEND_DEVICE"] = server_.base_url();
        options.cwd = dir_.path();
        const std::string inject = "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(n);
        const ProcessResult run =
            run_process("/usr/bin/strace",
                        {"-f", "-qq", "-o", "/dev/null", "-e", "trace=rename,renameat,renameat2", "-e",
                         inject, QOR_BINARY, "--config", config_path_, "--log-level", "info"},
                        options);
        return run.signal == SIGKILL;
    }

    std::uint32_t installed_version() const {
        auto current = manifest::parse_manifest(read_file(persist("manifest.current")));
        return current ? current->version : 0;
    }

    // Every file of the installed release, and nothing of another unless a
    // release that had it passed before (files a release leaves out stay).
    void expect_whole_release() const {
        const std::uint32_t version = installed_version();
        SCOPED_TRACE("installed release " + std::to_string(version));
        ASSERT_TRUE(kReleases.contains(version));
        for (const std::string name : {"a", "b", "c"}) {
            const auto& files = kReleases.at(version);
            if (files.contains(name)) {
                EXPECT_EQ(read_file(device(name)), files.at(name)) << name;
            } else if (reports_of("success", 2) == 0) {
                EXPECT_FALSE(fs::exists(device(name))) << name;
            }
        }
    }

    // Reports received since `reports_from_`.
    std::size_t reports_of(const std::string& event, std::uint32_t version) const {
        const auto requests = server_.requests("/update_events");
        std::size_t count = 0;
        for (std::size_t i = reports_from_; i < requests.size(); ++i) {
            const std::string& body = requests[i].body;
            count += body.starts_with("event=" + event + "&") &&
                     body.find("&update_version=" + std::to_string(version) + "&") != std::string::npos;
        }
        return count;
    }

    ProcessResult status_tool() const {
        return run_process(QOR_MANIFEST_TOOL, {"status", "--config", config_path_});
    }

    std::size_t reports_from_ = 0;
};

// Killed at every step of installing release 2 over release 1, then one of
// the next steps a device meets. Whatever the step, the files are the
// release manifest.current names, and a release that passed was reported
// once.
TEST_F(AgentRecoveryTest, KilledAtEveryRenameThenAnyNextStepLeavesAWholeRelease) {
    struct NextStep {
        const char* name;
        std::function<void()> serve;
    };
    const std::string fails = script("fails.sh", "exit 4");
    const NextStep steps[] = {
        {"the same release", [&] { serve_manifest(make_release(2)); }},
        {"another release whose post_install fails",
         [&] {
             auto info = make_release(3);
             info.post_install = fails;
             serve_manifest(info);
         }},
        {"the same release, its pre_install failing now",
         [&] {
             auto info = make_release(2);
             info.pre_install = fails;
             serve_manifest(info);
         }},
        {"the old release offered again", [&] { serve_manifest(make_release(1)); }},
        {"a restart with nothing new", [&] { server_.reply("GET", "/manifest", Reply{204, ""}); }},
    };
    bool ended = false;
    for (int n = 1; !ended && n < 80; ++n) {
        const NextStep& step = steps[static_cast<std::size_t>(n) % std::size(steps)];
        SCOPED_TRACE("killed at rename " + std::to_string(n) + ", then " + step.name);
        fresh_device_with_release_1();
        reports_from_ = server_.requests("/update_events").size();
        serve_manifest(make_release(2));
        ended = !run_killed_at_rename(n);

        step.serve();
        const ProcessResult next = run_agent();
        EXPECT_NE(next.signal, SIGKILL) << next.err;
        expect_whole_release();
        // The originals of release 1 are never lost: a failing release 3
        // goes back to what was installed, whichever release that is.
        // Delivered at least once; twice only when the kill came after the
        // device API took it and before the queue forgot it.
        if (installed_version() == 2) {
            EXPECT_GE(reports_of("success", 2), 1u);
        }
        EXPECT_FALSE(fs::exists(persist("transaction.json")));
    }
    EXPECT_TRUE(ended) << "the install never ran to its end";
}

// A kill during the revert of a failed release, and a kill between the
// saved FailReboot and its revert: the next start finishes the revert.
TEST_F(AgentRecoveryTest, KilledWhileRevertingTheNextStartFinishesTheRevert) {
    struct Case {
        const char* name;
        std::function<void(manifest::ManifestInfo&)> make_fail;
        std::string status;
        std::string event;
    };
    const std::string fails = script("fails.sh", "exit 4");
    const Case cases[] = {
        {"post_install fails", [&](manifest::ManifestInfo& info) { info.post_install = fails; },
         "FailPostInstall", "failed_post"},
        {"post_reboot fails", [&](manifest::ManifestInfo& info) { info.post_reboot = fails; }, "FailReboot",
         "failed_boot"},
    };
    for (const Case& c : cases) {
        bool ended = false;
        for (int n = 1; !ended && n < 80; ++n) {
            SCOPED_TRACE(std::string(c.name) + ", killed at rename " + std::to_string(n));
            fresh_device_with_release_1();
            reports_from_ = server_.requests("/update_events").size();
            auto info = make_release(2);
            c.make_fail(info);
            serve_manifest(info);
            ended = !run_killed_at_rename(n);
            if (c.status == "FailReboot") {
                // The restart that runs the post_reboot command, killed too.
                ended = !run_killed_at_rename(n) && ended;
            }
            server_.reply("GET", "/manifest", Reply{204, ""});
            const ProcessResult next = run_agent();
            EXPECT_EQ(next.exit_code, 0) << next.err;
            expect_whole_release();
            auto tentative = manifest::parse_manifest(read_file(persist("manifest.tentative")));
            if (tentative && tentative->status && to_string(*tentative->status) == c.status) {
                EXPECT_EQ(installed_version(), 1u);
                EXPECT_GE(reports_of(c.event, 2), 1u);
            }
        }
        EXPECT_TRUE(ended);
    }
}

TEST_F(AgentRecoveryTest, ASecondAgentOnTheSameDirectoryIsRefused) {
    const std::string marker = dir_.file("holding");
    manifest::FileEntry entry = served_file("a", device("a"), "new");
    auto info = release(1, {entry});
    info.pre_install = script("hold.sh", "touch " + marker + "\nsleep 3");
    serve_manifest(info);
    kill_when_ = nullptr;

    ProcessOptions options;
    options.env["MORVANE_BACKEND_DEVICE"] = server_.base_url();
    options.cwd = dir_.path();
    options.timeout = std::chrono::milliseconds(30000);
    std::optional<ProcessResult> first;
    std::thread runner([&] { first = run_qor({"--config", config_path_, "--log-level", "info"}, options); });
    while (!fs::exists(marker)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const ProcessResult status = status_tool();
    const ProcessResult second = run_agent();
    runner.join();

    EXPECT_EQ(second.exit_code, 1);
    EXPECT_EQ(second.err, "Error: another agent holds \"" + persist() + "\"\n");
    EXPECT_THAT(status.out, HasSubstr("agent running:      yes\n"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->exit_code, 0) << first->err;
    EXPECT_EQ(read_file(device("a")), "new");
    EXPECT_THAT(status_tool().out, HasSubstr("agent running:      no\n"));
}

// A replaced file keeps its owner and group; where they cannot be kept, it
// gets no set-ID bit.
TEST_F(AgentRecoveryTest, ReplacedFilesKeepOwnerAndGroup) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "changing a file's owner needs root";
    }
    const passwd* nobody = ::getpwnam("nobody");
    const group* nogroup = ::getgrnam("nogroup");
    ASSERT_TRUE(nobody != nullptr && nogroup != nullptr);
    struct Case {
        const char* name;
        mode_t mode;
    };
    const Case cases[] = {{"setuid helper", 04755}, {"service configuration", 0600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_.file("data"));
        const std::string path = device(c.name);
        write_file(path, "old");
        ASSERT_EQ(::chown(path.c_str(), nobody->pw_uid, nogroup->gr_gid), 0);
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        serve_manifest(release(1, {served_file("f", path, "new")}));

        const ProcessResult run = run_agent();

        ASSERT_EQ(run.exit_code, 0) << run.err;
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_EQ(read_file(path), "new");
        EXPECT_EQ(st.st_uid, nobody->pw_uid);
        EXPECT_EQ(st.st_gid, nogroup->gr_gid);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
}

// A staged file altered while its install waited for a restart is never
// installed: a failed download, fetched again by the next cycle.
TEST_F(AgentRecoveryTest, AlteredStagedFileIsNotInstalled) {
    write_file(device("a"), "old");
    serve_manifest(release(1, {served_file("a", device("a"), "new content")}));
    write_config(R"("stop_after_download":true)");
    ASSERT_EQ(run_agent().exit_code, 0);
    write_file(device("a.morvane.new"), "");
    write_config();

    const ProcessResult deferred = run_agent();
    EXPECT_EQ(deferred.exit_code, 1);
    EXPECT_THAT(deferred.err, HasSubstr("no longer holds what was downloaded"));
    EXPECT_EQ(read_file(device("a")), "old");
    EXPECT_FALSE(fs::exists(device("a.morvane.new")));

    const ProcessResult again = run_agent();
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(read_file(device("a")), "new content");
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "pending_restart", "failed_download", "started",
                                                  "success"}));
}

// With no room left in the persistent directory, no status can be saved:
// the run fails, reports nothing it could not keep, and the files stay as
// recorded.
TEST_F(AgentRecoveryTest, FullPersistentDirectoryFailsTheRunAndReportsNothing) {
    fs::create_directories(persist());
    if (::geteuid() != 0 || ::mount("qor-test", persist().c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "mounting a small file system needs root and a mount namespace that allows it";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{persist()};
    write_file(device("a"), "old");
    serve_manifest(release(1, {served_file("a", device("a"), "new")}));
    ASSERT_EQ(run_agent().exit_code, 0);
    {
        std::ofstream filler(persist("filler"), std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
    }
    reports_from_ = server_.requests("/update_events").size();

    serve_manifest(release(2, {served_file("a2", device("a"), "newer")}));
    const ProcessResult run = run_agent();

    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_THAT(run.err, HasSubstr("can't save status"));
    EXPECT_EQ(read_file(device("a")), "new");
    EXPECT_EQ(reports_of("started", 2) + reports_of("success", 2), 0u);
}

}  // namespace
}  // namespace qor::test
