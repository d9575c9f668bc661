// SIGTERM, as `systemctl stop` and a shutdown send it, against the real
// binary in each phase of a long-running agent: asleep between checks it
// ends at once; downloading it ends within a second and keeps what it
// downloaded for the next start; installing it finishes the release and
// records its status first. Every time it ends with status 0, its reporting
// and MQTT threads joined, and a report it could not deliver still queued.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "agent_fixture.hpp"
#include "support/json_text.hpp"
#include "support/mosquitto.hpp"
#include "support/noise.hpp"
#include "support/ranged_file.hpp"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

// What a stop may take beyond the second asked for: a sanitized build
// starting its exit.
constexpr auto kPromptStop = 2500ms;

class AgentStopTest : public AgentTest {
protected:
    AgentStopTest() {
        kill_signal_ = SIGTERM;
        log_level_ = "debug";
        log_file_ = dir_.file("agent.log");
    }

    // Runs the long-running agent and sends SIGTERM once `when` holds.
    ProcessResult run_until(const std::function<bool()>& when, const std::string& extra = "") {
        write_config(extra + (extra.empty() ? "" : ",") + R"("polling_interval_s":"3600")", false);
        kill_when_ = when;
        const ProcessResult result = run_agent({"--log-file", log_file_});
        kill_when_ = nullptr;
        return result;
    }

    [[nodiscard]] bool logged(std::string_view line) const {
        return std::filesystem::exists(log_file_) && read_file(log_file_).find(line) != std::string::npos;
    }

    std::string log_file_;
};

// Asleep after an inhibited check whose report the device API refused: the
// report stays queued in "state.json", MQTT is connected.
TEST_F(AgentStopTest, AsleepItEndsAtOnceWithItsThreadsJoined) {
    const TestPki pki("dev-1");
    const MosquittoBroker broker(pki);
    device_pems_ = "\"device_certificate_pem\":" + test::json_string(pki.client_cert_pem()) +
                   ",\"device_private_key_pem\":" + test::json_string(pki.client_key_pem());
    write_file(persist("MORVANE_INHIBIT_UPDATE"), "");
    server_.reply("POST", "/update_events", Reply{500, ""});

    const ProcessResult r = run_until([this] { return logged("next check in 3600s"); },
                                      "\"mqtt_url\":" + test::json_string(broker.url()) +
                                          ",\"mqtt_ca_cert_pem\":" + test::json_string(pki.ca_pem()));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.after_signal);
    EXPECT_LT(*r.after_signal, kPromptStop);
    for (const char* line :
         {"SIGTERM received, stopping", "mqtt thread stopped", "reporting thread stopped"}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
    }
    EXPECT_EQ(r.err.find("Error:"), std::string::npos) << r.err;
    EXPECT_NE(read_file(persist("state.json")).find(R"(["update_events",[)"), std::string::npos)
        << read_file(persist("state.json"));
}

TEST_F(AgentStopTest, DownloadingItEndsWithinASecondAndTheNextStartResumes) {
    constexpr std::uint64_t kRange = 5242881;
    const std::string app = device("app.bin");
    write_file(app, "old");
    const std::string content = noise(2 * kRange + 1000, 3);
    RangedFile file(server_, "/files/app.bin", content);
    serve_manifest(release(1, {file_entry("app.bin", app, server_.url("files/app.bin"), content)}));
    file.cut_at(kRange + kRange / 2, RangedFile::Cut::Hang);

    const ProcessResult stopped = run_until([&file] { return file.cut_happened(); });
    file.release();
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    ASSERT_TRUE(stopped.after_signal);
    EXPECT_LT(*stopped.after_signal, kPromptStop);
    EXPECT_NE(stopped.err.find("download stopped"), std::string::npos) << stopped.err;
    // No failure recorded: the release stays Started, its bytes kept.
    EXPECT_EQ(events(), (std::vector<std::string>{"started"}));
    EXPECT_TRUE(std::filesystem::exists(app + ".morvane.new.resume"));
    EXPECT_EQ(read_file(app), "old");

    write_config();
    const ProcessResult next = run_agent();
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_NE(next.err.find("resuming app.bin at byte "), std::string::npos) << next.err;
    EXPECT_EQ(read_file(app), content);
    EXPECT_EQ(events().back(), "success");
}

// The stop comes while the file's post-install command runs: the release is
// still installed, its command finished, its Pass recorded and its report
// kept for the next start.
TEST_F(AgentStopTest, InstallingItFinishesTheReleaseFirst) {
    const std::string app = device("app.bin");
    write_file(app, "old");
    const std::string running = dir_.file("post-install-running");
    const std::string finished = dir_.file("post-install-finished");
    manifest::FileEntry entry = served_file("app.bin", app, "new");
    entry.post_install = script("post.sh", "touch " + running + "\nsleep 1\ntouch " + finished);
    serve_manifest(release(1, {entry}));

    const ProcessResult r = run_until([&running] { return std::filesystem::exists(running); });
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::filesystem::exists(finished));
    EXPECT_EQ(read_file(app), "new");
    EXPECT_NE(read_file(persist("manifest.current")).find(R"("status":"Pass")"), std::string::npos);
    EXPECT_NE(r.err.find("setting update status to Pass"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("next check in"), std::string::npos) << r.err;

    // Delivered now, or queued and resent by the next start's reporting
    // thread: never lost. That start runs until the report is in, since a
    // single check may end before its reporting thread gets to it.
    server_.reply("GET", "/manifest", Reply{204, ""});
    const ProcessResult next = run_until([this] { return events().size() >= 2; });
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "success"}));
}

}  // namespace
}  // namespace qor::test
