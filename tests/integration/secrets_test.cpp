// The device's secrets (enrolment token, device token, private key) must never
// reach a log line, even at trace level, nor an error text: not while
// enrolling with retries, not when the device API refuses requests, not when
// an update and its reports fail.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/https_server.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"
#include "support/release.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

using test::Reply;

constexpr const char* kEnrolmentToken = "enrol-c0ffee-secret";
constexpr const char* kDeviceToken = "device-5ecret-t0ken";
constexpr const char* kKeyBody = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgSECRETKEYBODY";

class Secrets : public ::testing::Test {
protected:
    Secrets() : key_(test::make_minisign_key(dir_, "release")) {
        config_ = dir_.write(
            "config.json",
            fmt::format(R"({{"persistent_directory":"{}","name":"box","public_keys":["{}"],)"
                        R"("device_enrollment_token":"{}","metadata_path":"{}","single_check":true}})",
                        dir_.path(), key_.entry, kEnrolmentToken, dir_.write("meta.json", R"({"a":1})")));
    }

    // One run at trace level; everything it printed or logged.
    std::string run() {
        const std::string log_file = dir_.file("qor.log");
        test::ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = server_.base_url();
        options.timeout = std::chrono::seconds(60);
        const auto result =
            test::run_qor({"--config", config_, "--log-level", "trace", "--log-file", log_file}, options);
        EXPECT_FALSE(result.timed_out);
        return result.out + result.err + test::read_file(log_file);
    }

    test::TempDir dir_;
    test::TestServer server_;
    test::MinisignKey key_;
    std::string config_;
};

TEST_F(Secrets, NeverLoggedWhileEnrollingFailingAndUpdating) {
    const std::string key_pem =
        fmt::format("-----BEGIN PRIVATE KEY-----\n{}\n-----END PRIVATE KEY-----\n", kKeyBody);
    server_.replies("POST", "/enroll",
                    {Reply{503, kEnrolmentToken},
                     Reply{200, fmt::format(R"({{"device_id":"d1","device_token":"{}"}})", kDeviceToken)}});
    server_.reply("GET", "/identity",
                  Reply{200, fmt::format(R"({{"device_id":"d1","device_certificate_pem":"CERT\n",)"
                                         R"("device_private_key_pem":{}}})",
                                         test::json_string(key_pem))});
    // Every device request is refused at first, echoing what it was sent.
    server_.replies("GET", "/manifest", {Reply{401, std::string("Bearer ") + kDeviceToken}});
    server_.replies("POST", "/metadata", {Reply{403, kDeviceToken}, Reply{200, ""}});
    std::string seen = run();
    EXPECT_NE(seen.find("d1"), std::string::npos) << "the run did enrol";

    // An update whose file fails its check, with every report refused.
    const std::string install = dir_.file("app.bin");
    server_.reply("GET", "/files/app", Reply{200, "payload", "application/octet-stream"});
    manifest::ManifestInfo info;
    info.id = "r2";
    info.ts = "2026-12-15T00:00:00Z";
    info.version = 2;
    info.name = "Release 2";
    info.files = {test::file_entry("app", install, server_.url("files/app"), "other")};
    server_.reply("GET", "/manifest",
                  Reply{200, test::signed_manifest(dir_, key_, info), "application/json"});
    server_.reply("POST", "/update_events", Reply{500, kDeviceToken});
    seen += run();
    EXPECT_NE(seen.find("invalid file hash"), std::string::npos) << seen;

    for (const std::string secret : {kEnrolmentToken, kDeviceToken, kKeyBody}) {
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " appears in:\n" << seen;
    }
    ASSERT_FALSE(server_.requests("/update_events").empty());
    EXPECT_EQ(server_.requests("/update_events")[0].header("Authorization"),
              std::string("Bearer ") + kDeviceToken);
}

}  // namespace
}  // namespace qor
