// A release is installed once: a deferred install is finished for good, a
// release that waits for a restart is left alone by later cycles, and every
// status the agent saves reaches the device API even if it is killed first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_fixture.hpp"
#include "config/persist.hpp"

namespace qor::test {
namespace {

using ::testing::HasSubstr;

// Each test drives the real agent process through one or more runs over the same directory, then
// judges it from outside: by the files on the device, the saved manifest and state, and the order
// of events the server received. State carries from run to run on disk, so a further run stands
// for a restart, and `write_config` between runs changes what that restart does. Scripts that log
// their own runs show whether an install step was repeated.
int count_lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

class AgentLifecycleTest : public AgentTest {
protected:
    // A command that appends a line to runs.log each time it runs.
    std::string counter(const std::string& name) {
        // Appending lets several scripts share one log, so `runs()` gives their total. The quotes
        // keep a directory name with spaces in one piece.
        return script(name, "echo " + name + " >> '" + dir_.file("runs.log") + "'");
    }
    [[nodiscard]] int runs() const {
        // No log means no command has run yet, which counts as 0 rather than failing the read.
        return std::filesystem::exists(dir_.file("runs.log")) ? count_lines(read_file(dir_.file("runs.log")))
                                                              : 0;
    }
    [[nodiscard]] manifest::ManifestInfo tentative() const {
        auto parsed = manifest::parse_manifest(read_file(persist("manifest.tentative")));
        EXPECT_TRUE(parsed);
        // On a failed parse the empty manifest lets the caller's comparison go on; the failure is
        // already recorded above.
        return parsed ? *parsed : manifest::ManifestInfo{};
    }
};

TEST_F(AgentLifecycleTest, DeferredInstallIsFinishedOnce) {
    // With this option the first run ends after staging, so its last event is pending_restart.
    write_config(R"("stop_after_download":true)");
    manifest::FileEntry entry = served_file("a.txt", device("a.txt"), "deferred");
    entry.post_install = counter("post.sh");
    serve_manifest(release(20, {entry}));
    ASSERT_EQ(run_agent().exit_code, 0);

    write_config();
    // One run is enough to finish the install; the other two would push `runs()` above 1 if they
    // installed it again.
    for (int run = 0; run < 3; ++run) {
        const ProcessResult later = run_agent();
        ASSERT_EQ(later.exit_code, 0) << later.err;
    }

    EXPECT_EQ(read_file(device("a.txt")), "deferred");
    EXPECT_EQ(runs(), 1);
    EXPECT_EQ(tentative().status, UpdateStatus::Pass);
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "pending_restart", "success"}));
}

TEST_F(AgentLifecycleTest, ReleaseWaitingForARestartIsNotInstalledAgain) {
    write_file(device("a.txt"), "original");
    manifest::FileEntry entry = served_file("a.txt", device("a.txt"), "new");
    entry.post_install = counter("post.sh");
    auto info = release(21, {entry});
    info.pre_install = counter("pre.sh");
    // A post_reboot command is what makes the release stop at pending_reboot instead of going
    // straight to success.
    info.post_reboot = script("post_reboot.sh", "exit 0");
    serve_manifest(info);
    write_config(R"("polling_interval_s":"0")", false);

    const ProcessResult polling = run_agent({}, std::chrono::milliseconds(3000));
    // The timeout is the expected end here: a polling agent does not exit by itself, so an early
    // exit means it failed.
    ASSERT_TRUE(polling.timed_out) << polling.err;
    // Later cycles wait for the restart without asking for anything new.
    EXPECT_EQ(server_.requests("/manifest").size(), 1u);

    EXPECT_EQ(runs(), 2);  // pre.sh and post.sh, once each
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "pending_reboot"}));
    // The replaced file must stay available until the restart has confirmed the release.
    EXPECT_EQ(read_file(device("a.txt.morvane.old")), "original");
    EXPECT_EQ(tentative().status, UpdateStatus::PendingReboot);
    EXPECT_THAT(
        polling.err,
        HasSubstr("~~ release 21 is installed and waits for a restart of the device or of the agent\n"));
    EXPECT_FALSE(std::filesystem::exists(device("a.txt.morvane.new")));

    // The restart finishes it.
    write_config();
    // A new agent process is restart enough. The server still offers release 21, yet no second
    // "started" may appear.
    const ProcessResult restarted = run_agent();
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "pending_reboot", "success"}));
    EXPECT_EQ(read_file(device("a.txt")), "new");
}

// One release at a time: a newer one waits until the restart has confirmed
// (or undone) the release installed before it.
TEST_F(AgentLifecycleTest, ANewerReleaseWaitsForTheOneAwaitingARestart) {
    // Both releases write the same device file, so its content tells which one was installed last.
    auto waiting = release(22, {served_file("a22", device("a.txt"), "22")});
    waiting.post_reboot = script("post_reboot.sh", "exit 0");
    auto newer = release(23, {served_file("a23", device("a.txt"), "23")});
    // The first request gets release 22 and the next one 23, so an agent that asked again while
    // waiting would be handed the newer release.
    server_.replies(
        "GET", "/manifest",
        {Reply{200, sign(waiting), "application/json"}, Reply{200, sign(newer), "application/json"}});
    write_config(R"("polling_interval_s":"0")", false);

    const ProcessResult polling = run_agent({}, std::chrono::milliseconds(3000));
    ASSERT_TRUE(polling.timed_out) << polling.err;
    EXPECT_EQ(read_file(device("a.txt")), "22");
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "pending_reboot"}));
    const std::string line =
        "~~ release 22 is installed and waits for a restart of the device or of the agent\n";
    std::size_t cycles = 0;
    // Searching from `at + 1` moves past the match just counted; from `at` the loop would find it
    // forever.
    for (auto at = polling.err.find(line); at != std::string::npos; at = polling.err.find(line, at + 1)) {
        ++cycles;
    }
    EXPECT_GE(cycles, 2u);  // one line each cycle

    write_config();
    const ProcessResult restarted = run_agent();
    EXPECT_EQ(restarted.exit_code, 0) << restarted.err;
    EXPECT_EQ(read_file(device("a.txt")), "23");
    // The single restarted run confirms 22 first and then installs 23, which has no post_reboot
    // and so passes without a pending_reboot.
    EXPECT_EQ(events(),
              (std::vector<std::string>{"started", "pending_reboot", "success", "started", "success"}));
}

// The device API takes the report of `stalled` but never answers; the agent
// is killed while it waits. The saved report is sent after the restart.
TEST_F(AgentLifecycleTest, ReportsOfSavedStatusesSurviveAKill) {
    for (const std::string stalled : {"success", "pending_reboot"}) {
        SCOPED_TRACE(stalled);
        TestServer api;
        // Both passes use release 30, so the second must not find it already handled by the first.
        std::filesystem::remove_all(dir_.file("data"));
        // Without files the run comes down to its statuses and their reports.
        auto info = release(30, {});
        if (stalled == "pending_reboot") {
            info.post_reboot = script("post_reboot.sh", "exit 0");
        }
        api.reply("GET", "/manifest", Reply{200, sign(info), "application/json"});
        api.on("POST", "/update_events",
               [&api, stalled](const httplib::Request& req, httplib::Response& res) {
                   // The closing "&" makes the whole event name match. Other reports, such as
                   // "started", are answered at once.
                   if (req.body.starts_with("event=" + stalled + "&")) {
                       api.wait_until_stopped();
                   }
                   res.status = 200;
               });
        ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = api.base_url();
        options.cwd = dir_.path();
        // The timeout does the killing, so it must leave the agent time to reach the stalled
        // report.
        options.timeout = std::chrono::milliseconds(4000);
        const ProcessResult killed = run_qor({"--config", config_path_, "--log-level", "info"}, options);
        ASSERT_TRUE(killed.timed_out) << killed.err;

        config::Persist saved;
        ASSERT_TRUE(config::parse_state_json(read_file(persist("state.json")), saved));
        // The answered "started" report has left the queue, so only the stalled one remains. This
        // must be an ASSERT because `entries()[0]` is read next.
        ASSERT_EQ(saved.nw_reqs.size(), 1u);
        EXPECT_TRUE(saved.nw_reqs.entries()[0].body.starts_with("event=" + stalled + "&"))
            << saved.nw_reqs.entries()[0].body;

        TestServer later;
        // 204 offers no release, so a matching report can only come from the saved queue.
        later.reply("GET", "/manifest", Reply{204, ""});
        later.reply("POST", "/update_events", Reply{200, ""});
        write_config(R"("polling_interval_s":"1")", false);
        options.env["MORVANE_BACKEND_DEVICE"] = later.base_url();
        options.timeout = std::chrono::milliseconds(2500);
        // The result is not checked, since a polling run may well end by its timeout.
        run_qor({"--config", config_path_, "--log-level", "info"}, options);
        bool resent = false;
        for (const RecordedRequest& r : later.requests("/update_events")) {
            // One match is enough; repeated deliveries are allowed.
            resent = resent || r.body.starts_with("event=" + stalled + "&");
        }
        EXPECT_TRUE(resent);
        config::Persist after;
        ASSERT_TRUE(config::parse_state_json(read_file(persist("state.json")), after));
        // Once answered, the report must also be gone from the saved state, or the next start
        // would send it again.
        EXPECT_TRUE(after.nw_reqs.empty());
        // The next pass reads the same config file, so the polling setting must not carry over.
        write_config();
    }
}

}  // namespace
}  // namespace qor::test
