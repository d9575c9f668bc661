// Status reports from the real binary: a report the device API refuses is
// kept in "state.json"; queued reports are resent newest first at the next
// start, as soon as the reporting thread runs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;
using test::Reply;

constexpr const char* kKey = "RWRVBn8u9fykbimMdM37jMucdoeqOKGYPUfNqEqWC0h+3MY3PtYLxALA";

// "state.json" text with these report bodies queued, oldest first.
std::string state_with(const std::vector<std::string>& bodies) {
    // Each queued report is a pair of endpoint name and body, with the body stored as a list of
    // decimal byte values: "ev" becomes ["update_events",[101,118]].
    std::string queue;
    for (const auto& body : bodies) {
        std::string bytes;
        for (const char c : body) {
            // The cast keeps bytes above 127 from being written as negative numbers where char is
            // signed.
            bytes += (bytes.empty() ? "" : ",") + std::to_string(static_cast<unsigned char>(c));
        }
        queue += fmt::format(R"({}["update_events",[{}]])", queue.empty() ? "" : ",", bytes);
    }
    // The tests compare this with the whole file as text, so the field order and the absence of
    // spaces must match what the agent writes.
    return fmt::format(R"({{"nw_reqs":[{}],"device_id":"id-7","device_token":"tok-7","last_booted_part":"",)"
                       R"("device_certificate_pem":"","device_private_key_pem":""}})",
                       queue);
}

class BackendReportQueue : public ::testing::Test {
protected:
    // Reporting is left switched on here, and the device id and token match those in state_with,
    // so the expected and the written state can be equal.
    test::ProcessResult run() {
        const std::string config = dir.write(
            "config.json", fmt::format(R"({{"persistent_directory":"{}","name":"n","public_keys":["{}"],)"
                                       R"("device_id":"id-7","device_token":"tok-7",)"
                                       R"("device_certificate_pem":"","device_private_key_pem":"",)"
                                       R"("single_check":true}})",
                                       dir.path(), kKey));
        test::ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = server.base_url();
        options.timeout = 30s;
        return test::run_qor({"--config", config, "--log-level", "info"}, options);
    }

    [[nodiscard]] std::string state() const {
        return test::read_file(dir.file("morvane-persist/state.json"));
    }

    test::TempDir dir;
    test::TestServer server;
};

TEST_F(BackendReportQueue, RefusedReportIsKeptInTheStateFile) {
    // The failing manifest fetch gives the agent something to report, namely "blocked_invalid";
    // the 404 on the next line then makes that report undeliverable.
    server.reply("GET", "/manifest", Reply{500, ""});
    server.reply("POST", "/update_events", Reply{404, ""});
    const auto r = run();
    ASSERT_FALSE(r.timed_out) << r.err;
    // No manifest is installed or fetched, so both versions are 0 and both ids are empty.
    const std::string body =
        "event=blocked_invalid&original_version=0&update_version=0&original_id=&update_id=";
    const auto reports = server.requests("/update_events");
    // One request means that the refused report is not sent again in the same run; it moves to the
    // queue, as the state check at the end shows.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].body, body);
    EXPECT_EQ(reports[0].header("Authorization"), "Bearer tok-7");
    EXPECT_NE(r.err.find(".. could not report status to Morvane backend, will retry later\n"
                         ".. Status(404, Response[status: 404, status_text: Not Found, url: " +
                         server.url("update_events") + "])\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(state(), state_with({body}));
}

TEST_F(BackendReportQueue, QueuedReportsAreResentNewestFirstAtStart) {
    // The queue is seeded before the agent starts, with the oldest entry first, so the expected
    // delivery order below is the reverse of this list.
    dir.write("morvane-persist/state.json", state_with({"event=old", "event=newer", "event=newest"}));
    server.reply("POST", "/update_events", Reply{200, ""});
    // The single cycle ends once the reporting thread has drained the queue
    // (a request leaves "state.json" only after its delivery).
    server.on("GET", "/manifest", [this](const httplib::Request&, httplib::Response& res) {
        // The wait is bounded at 10 s, below the 30 s process limit. If the queue never drains,
        // the handler still answers and the test fails on the comparisons at the end.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // The file is read while the agent may be rewriting it. Only an exact match with the empty
        // queue ends the loop early, so an intermediate state just leads to another look 10 ms
        // later.
        while (state() != state_with({}) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
        }
        // With no new manifest the cycle adds no report of its own, so the server sees exactly the
        // three seeded bodies and the queue stays empty.
        res.status = 204;
    });
    const auto r = run();
    ASSERT_FALSE(r.timed_out) << r.err;
    std::vector<std::string> bodies;
    for (const auto& req : server.requests("/update_events")) {
        bodies.push_back(req.body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"event=newest", "event=newer", "event=old"}));
    EXPECT_EQ(state(), state_with({}));
}

}  // namespace
}  // namespace qor
