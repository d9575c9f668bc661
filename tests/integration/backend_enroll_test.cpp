// First start of a device that knows only its enrolment token: the real
// binary enrols against the loopback device API, fetches its identity and
// writes "state.json"; the next start uses the file and does not enrol again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

using test::Reply;

constexpr const char* kKey = "RWRVBn8u9fykbimMdM37jMucdoeqOKGYPUfNqEqWC0h+3MY3PtYLxALA";

class BackendEnrol : public ::testing::Test {
protected:
    // The configuration holds the enrolment token but no device id or device token, so the agent
    // has to obtain them. Both runs share the persistent directory under dir, which is how the
    // second one finds the first one's "state.json".
    test::ProcessResult run() {
        // The manifest comes from a missing local file, so no cycle reaches the network.
        const std::string config = dir.write(
            "config.json",
            fmt::format(
                R"({{"persistent_directory":"{}","name":"my box","public_keys":["{}"],)"
                R"("device_enrollment_token":"enrol-tok","manifest_url":"{}","disable_reporting":true,)"
                R"("single_check":true}})",
                dir.path(), kKey, dir.file("no-manifest.json")));
        test::ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = server.base_url();
        // The limit has to cover the 5 s pause the agent makes after the refused enrolment.
        options.timeout = std::chrono::seconds(60);
        return test::run_qor({"--config", config, "--log-level", "info"}, options);
    }

    test::TempDir dir;
    test::TestServer server;
};

TEST_F(BackendEnrol, FirstStartEnrolsFetchesTheIdentityAndWritesTheState) {
    // The replies are handed out in order: the first attempt is refused with 503 and the retry
    // succeeds, all within one run.
    server.replies("POST", "/enroll",
                   {Reply{503, "busy"}, Reply{200, R"({"device_id":"new-id","device_token":"new tok"})"}});
    server.reply(
        "GET", "/identity",
        Reply{
            200,
            R"({"device_id":"new-id","device_certificate_pem":"CERT\n","device_private_key_pem":"KEY\n"})"});

    const auto first = run();
    ASSERT_FALSE(first.timed_out) << first.err;
    const std::string expected_lines =
        "!! enrolling new device with server...\n"
        "!! can't reach server for device enrollment, will try again in 5s. Error: " +
        server.url("enroll") +
        ": status code 503\n"
        ".. fetching identity from server...\n"
        ".. fetched identity from server\n"
        ".. Device id: new-id\n";
    // Only the start of the log is compared, since the manifest step writes more after it. Within
    // that prefix the order is fixed: enrolment, retry, identity, device id.
    EXPECT_TRUE(first.err.starts_with(expected_lines)) << first.err;

    const auto enrolments = server.requests("/enroll");
    ASSERT_EQ(enrolments.size(), 2u);
    EXPECT_EQ(enrolments[1].request_line, "POST /enroll HTTP/1.1");
    // The body is form-encoded, so the space in the configured name "my box" becomes a plus sign.
    EXPECT_EQ(enrolments[1].body, "label=my+box");
    EXPECT_EQ(enrolments[1].header("Morvane-Device-Enrollment-Token"), "enrol-tok");
    EXPECT_EQ(enrolments[1].header("User-Agent"), "qor-1.5.0");
    const auto identity = server.requests("/identity");
    ASSERT_EQ(identity.size(), 1u);
    // The identity request must already use the token just issued by the enrolment, not the
    // enrolment token.
    EXPECT_EQ(identity[0].header("Authorization"), "Bearer new tok");
    EXPECT_EQ(identity[0].header("Morvane-Device-ID"), "new-id");

    // The file is compared as exact text, so key order and spacing matter too. In these raw
    // strings \n is a JSON escape of two characters, not a line break.
    EXPECT_EQ(test::read_file(dir.file("morvane-persist/state.json")),
              R"({"nw_reqs":[],"device_id":"new-id","device_token":"new tok","last_booted_part":"",)"
              R"("device_certificate_pem":"CERT\n","device_private_key_pem":"KEY\n"})");

    const auto second = run();
    EXPECT_TRUE(second.err.starts_with(".. Device id: new-id\n")) << second.err;
    // The counts are unchanged from the first run, so the second start made no request to either
    // endpoint.
    EXPECT_EQ(server.requests("/enroll").size(), 2u);
    EXPECT_EQ(server.requests("/identity").size(), 1u);
}

}  // namespace
}  // namespace qor
