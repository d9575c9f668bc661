// The manifest exchange of the real binary: headers, the backup location
// after a failed device API, and the testing hook.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;
using test::Reply;

constexpr const char* kKey = "RWRVBn8u9fykbimMdM37jMucdoeqOKGYPUfNqEqWC0h+3MY3PtYLxALA";

class BackendManifest : public ::testing::Test {
protected:
    // The extra text is pasted in just before the closing brace, so it must be empty or begin with
    // a comma. Device id and token are already in the configuration, which spares these tests an
    // enrolment.
    test::ProcessResult run(const std::string& extra,
                            std::optional<std::string> testing_hook = std::nullopt) {
        const std::string config = dir.write(
            "config.json",
            fmt::format(R"({{"persistent_directory":"{}","name":"n","public_keys":["{}"],)"
                        R"("device_id":"id-7","device_token":"tok 7","device_certificate_pem":"",)"
                        R"("device_private_key_pem":"","disable_reporting":true,"single_check":true{}}})",
                        dir.path(), kKey, extra));
        test::ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = server.base_url();
        options.env["MORVANE_TESTING"] = std::move(testing_hook);
        options.timeout = 30s;
        return test::run_qor({"--config", config, "--log-level", "info"}, options);
    }

    test::TempDir dir;
    test::TestServer server;
    test::TestServer backup;
};

TEST_F(BackendManifest, FailedDeviceApiFallsBackToTheBackupLocation) {
    server.reply("GET", "/manifest", Reply{500, ""});
    backup.reply("GET", "/m.json", Reply{204, ""});
    // The device API answers 500 and the backup 204, so the backup's answer decides the cycle: no
    // new manifest, exit code 0.
    const auto r = run(fmt::format(R"(,"backup_manifest_url":"{}")", backup.url("m.json")));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The expected text spans two log lines, so the error from the device API must be followed
    // directly by the result from the backup.
    EXPECT_NE(
        r.err.find("!! Err(error fetching latest manifest from morvane: Status(500, Response[status: 500, "
                   "status_text: Internal Server Error, url: " +
                   server.url("manifest") + "]))\n.. No new manifest available\n"),
        std::string::npos)
        << r.err;
    // Both servers must see one request each with the same headers; the backup location also
    // receives the device token and id.
    for (const auto& requests : {server.requests("/manifest"), backup.requests("/m.json")}) {
        ASSERT_EQ(requests.size(), 1u);
        const auto& req = requests[0];
        EXPECT_EQ(req.method, "GET");
        EXPECT_EQ(req.header("Authorization"), "Bearer tok 7");
        EXPECT_EQ(req.header("Morvane-Current-Manifest"), "0");
        EXPECT_EQ(req.header("Morvane-Device-ID"), "id-7");
    }
}

TEST_F(BackendManifest, TestingHookFailsTheFetchWithoutContactingTheDeviceApi) {
    // The server stands ready with a good answer, so the failure can come only from the hook. The
    // empty request list confirms that the agent gave up before contacting it.
    server.reply("GET", "/manifest", Reply{204, ""});
    const auto r = run("", "fail_manifest_fetch");
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("error fetching latest manifest from morvane"), std::string::npos) << r.err;
    EXPECT_TRUE(server.requests("/manifest").empty());

    // Another value in the variable has no effect: the fetch goes ahead, and the single request
    // counted below belongs to this run.
    const auto other = run("", "something else");
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(server.requests("/manifest").size(), 1u);
}

}  // namespace
}  // namespace qor
