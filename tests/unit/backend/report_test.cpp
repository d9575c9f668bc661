/*
 * Checks how update events are reported to the device API and kept when sending fails. A report
 * that cannot be delivered is put into the queue nw_reqs of the state, which is saved to the state
 * file. The reporter's thread later resends from the newest end and removes an entry once it is
 * delivered. Tests call report() directly or run the thread for a while, then compare the server's
 * requests, the queue and the file. Configuration and state must exist before a Reporter is built,
 * because it is constructed from both.
 */
#include "backend/report.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "backend_fixture.hpp"
#include "support/pauses.hpp"

namespace qor::backend {
namespace {

using namespace std::chrono_literals;
using log::Level;
using test::Reply;

// The names do not simply follow the enumerators: FailReboot is "failed_boot" and Pass is
// "success". None has no name at all, so callers must handle an empty optional.
TEST(EventName, EveryStatus) {
    const std::vector<std::pair<UpdateStatus, std::optional<std::string_view>>> table = {
        {UpdateStatus::None, std::nullopt},
        {UpdateStatus::PendingReboot, "pending_reboot"},
        {UpdateStatus::PendingRestart, "pending_restart"},
        {UpdateStatus::Started, "started"},
        {UpdateStatus::FailUnknown, "failed"},
        {UpdateStatus::FailDownload, "failed_download"},
        {UpdateStatus::FailInstall, "failed_install"},
        {UpdateStatus::FailReboot, "failed_boot"},
        {UpdateStatus::Pass, "success"},
        {UpdateStatus::FailPreInstall, "failed_pre"},
        {UpdateStatus::FailPostInstall, "failed_post"},
        {UpdateStatus::FailStage, "failed_stage"},
        {UpdateStatus::BlockedDowngrade, "blocked_downgrade"},
        {UpdateStatus::BlockedInvalid, "blocked_invalid"},
        {UpdateStatus::Inhibited, "inhibited"},
    };
    for (const auto& [status, name] : table) {
        EXPECT_EQ(event_name(status), name) << to_string(status);
    }
}

// The path is the same for all these requests, so tests tell them apart by body.
config::QueuedRequest queued(std::string body) {
    return config::QueuedRequest{"update_events", std::move(body)};
}

class Reporting : public testing::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        // reporter() reads both cfg() and state(), so they are set up before the test body runs. A
        // test may replace either one as long as it does so before calling reporter().
        use_config();
        use_state();
    }

    // A new reporter for the configuration and state, sending to `base_url`
    // (the test server by default).
    // Its reporting thread pauses `pause` instead of kRetryPause.
    Reporter& reporter(std::string base_url = {}, std::chrono::milliseconds pause = 10s) {
        // The previous reporter goes first, and its thread with it, so that nothing is running
        // while the pauses and the API it was built from are replaced.
        reporter_.reset();
        pauses_.emplace(pause);
        api_.emplace(device_api(std::move(base_url)));
        reporter_.emplace(state(), *api_, cfg().disable_reporting, *pauses_);
        return *reporter_;
    }

    // Runs the reporting thread until `done` holds (at most 10 s), then stops it.
    static void run_worker_until(Reporter& sender, const std::function<bool()>& done) {
        sender.start();
        // Running into the deadline is not a failure in itself. The thread is stopped and the
        // caller's checks then show what is missing.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        // Stopping before returning keeps the thread from changing the queue or the state file
        // during the caller's checks.
        sender.stop();
    }

    // Returns its own vector, so a check works on a fixed snapshot.
    [[nodiscard]] std::vector<config::QueuedRequest> queue() const {
        const auto& st = state();
        return st.nw_reqs.entries();
    }

private:
    // Members are destroyed in reverse order, so reporter_ ends its thread before api_ and pauses_
    // go away. Keep reporter_ last.
    std::optional<test::ShortPauses> pauses_;
    std::optional<net::DeviceApi> api_;
    std::optional<Reporter> reporter_;
};

// A failed report does two things: it returns the error to the caller and keeps the request for
// later.
TEST_F(Reporting, FailedReportIsQueuedAndSaved) {
    server.reply("POST", "/update_events", Reply{404, "", "text/plain", {}, "No Such Thing"});
    const auto result = reporter().report(queued("a="));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, net::HttpError::Kind::Status);
    EXPECT_EQ(
        messages(Level::Info),
        (std::vector<std::string>{"could not report status to Morvane backend, will retry later",
                                  "Status(404, Response[status: 404, status_text: No Such Thing, url: " +
                                      server.url("update_events") + "])"}));
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue()[0].body, "a=");
    // The body is stored as a list of byte values: "a=" becomes 97, 61.
    EXPECT_TRUE(state_file().starts_with(R"({"nw_reqs":[["update_events",[97,61]]],"device_id":"dev-1")"))
        << state_file();
}

TEST_F(Reporting, QueueHoldsAtMostFiftyOne) {
    // The client refuses a base URL that is not https, so the reports fail at once without any
    // request.
    test::TestServer plain(test::ServerKind::PlainHttp);
    Reporter& sender = reporter(plain.base_url());
    // The bodies "0" to "50" fill the queue with 51 entries.
    for (int i = 0; i < 51; ++i) {
        ASSERT_FALSE(sender.report(queued(std::to_string(i))));
    }
    EXPECT_TRUE(messages(Level::Error).empty());
    // The 52nd report is dropped when the queue is full. The entries already waiting stay, so the
    // last one is still "50".
    ASSERT_FALSE(sender.report(queued("51")));
    EXPECT_EQ(messages(Level::Error), (std::vector<std::string>{"message queue to large, skipping message"}));
    ASSERT_EQ(queue().size(), 51u);
    EXPECT_EQ(queue().back().body, "50");
    EXPECT_TRUE(plain.requests().empty());
}

TEST_F(Reporting, DisabledReportingNeitherSendsNorQueues) {
    config::Config disabled;
    disabled.disable_reporting = true;
    // Replaces the configuration from SetUp(). This has to happen before reporter() is called,
    // since disable_reporting is passed to the constructor.
    use_config(disabled);
    use_state({queued("old")});
    // If the report were sent after all, this 500 would make it fail and land in the queue, where
    // the checks would see it.
    server.reply("POST", "/update_events", Reply{500, ""});
    // Disabled reporting counts as success for the caller, and the entry already queued is left
    // alone.
    EXPECT_TRUE(reporter().report(queued("new")));
    EXPECT_TRUE(server.requests().empty());
    ASSERT_EQ(queue().size(), 1u);
    EXPECT_EQ(queue()[0].body, "old");
    EXPECT_EQ(messages(Level::Info), (std::vector<std::string>{"server reporting disabled through config"}));
}

TEST_F(Reporting, WorkerDrainsNewestFirstWithoutPausing) {
    use_state({queued("1"), queued("2"), queued("3")});
    server.reply("POST", "/update_events", Reply{200, ""});
    const auto start = std::chrono::steady_clock::now();
    // Both conditions are needed: the server sees the third request before the reporter has
    // removed it from the queue.
    run_worker_until(reporter(), [this] { return server.requests().size() >= 3 && queue().empty(); });
    // The fixture's default pause is 10 s, so finishing within 5 s shows that no pause falls
    // between successful sends.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(test::bodies(server.requests()), (std::vector<std::string>{"3", "2", "1"}));
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(state_file().starts_with(R"({"nw_reqs":[],)")) << state_file();
}

TEST_F(Reporting, WorkerKeepsTheRequestInTheStateFileUntilItIsDelivered) {
    (void)config::save_state(use_state({queued("kept")}));
    // What "state.json" says while the exchange is in flight, as a power cut would leave it.
    std::string during;
    // The handler runs while the exchange is still open, so it sees the file as it stands before
    // the reporter learns of the delivery.
    server.on("POST", "/update_events", [&](const httplib::Request&, httplib::Response& res) {
        during = state_file();
        res.status = 200;
    });
    run_worker_until(reporter(), [this] { return queue().empty(); });
    // 107, 101, 112, 116 are the bytes of "kept".
    EXPECT_NE(during.find(R"("nw_reqs":[["update_events",[107,101,112,116]]])"), std::string::npos) << during;
    EXPECT_TRUE(queue().empty());
    EXPECT_TRUE(state_file().starts_with(R"({"nw_reqs":[],)")) << state_file();
}

TEST_F(Reporting, WorkerRetriesTheSameRequestFirstAfterAPause) {
    use_state({queued("old"), queued("new")});
    // "new" gets the 503, and the 200 then answers both its second attempt and "old".
    server.replies("POST", "/update_events", {Reply{503, ""}, Reply{200, ""}});
    const auto start = std::chrono::steady_clock::now();
    run_worker_until(reporter({}, 300ms),
                     [this] { return server.requests().size() >= 3 && queue().empty(); });
    // The failed attempt must be followed by at least one full pause before the resend.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(test::bodies(server.requests()), (std::vector<std::string>{"new", "new", "old"}));
    EXPECT_TRUE(queue().empty());
}

TEST_F(Reporting, DestroyingTheReporterStopsItsThreadInsteadOfWaitingOutThePause) {
    const auto start = std::chrono::steady_clock::now();
    {
        const test::ShortPauses hour(std::chrono::hours(1));
        // Declared after the pauses, so it is destroyed before them at the end of the block.
        Reporter sender(state(), device_api(), false, hour);
        sender.start();
        std::this_thread::sleep_for(50ms);  // the queue is empty: the thread is pausing now
    }
    // Far below the hour's pause, so the destructor must have woken the thread.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_TRUE(server.requests().empty());
}

// A stop of the agent, or of the reporter, cuts a resend short; the request
// stays queued and in "state.json".
TEST_F(Reporting, AStopDuringAResendKeepsTheRequestQueued) {
    (void)config::save_state(use_state({queued("kept")}));
    // Set on the server's thread and read on the test's thread, hence atomic.
    std::atomic<bool> arrived = false;
    server.on("POST", "/update_events", [&](const httplib::Request&, httplib::Response& res) {
        arrived = true;
        std::this_thread::sleep_for(3s);  // a device API that hangs
        res.status = 200;
    });
    // The second round resends the entry that the first one left in the queue, so it also depends
    // on nothing having been lost.
    for (const bool agent_stop : {true, false}) {
        SCOPED_TRACE(agent_stop ? "agent's stop" : "owner's stop");
        arrived = false;
        std::stop_source agent;
        // The agent's stop token goes in through the pauses, which is how a stop of the agent
        // reaches the reporter.
        const test::ShortPauses pauses(10s, agent.get_token());
        Reporter sender(state(), device_api(), false, pauses);
        sender.start();
        // Waits until the request is in flight. A stop before that would not test the interruption
        // of an exchange.
        while (!arrived) {
            std::this_thread::sleep_for(5ms);
        }
        const auto stopped = std::chrono::steady_clock::now();
        if (agent_stop) {
            agent.request_stop();
        }
        sender.stop();
        // The handler holds its answer back for 3 s, so this bound can be met only if the exchange
        // is cut short and not waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1500ms);
        ASSERT_EQ(queue().size(), 1u);
        EXPECT_TRUE(state_file().starts_with(R"({"nw_reqs":[["update_events",[107,101,112,116]]],)"))
            << state_file();
    }
}

}  // namespace
}  // namespace qor::backend
