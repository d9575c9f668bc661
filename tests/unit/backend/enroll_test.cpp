#include "backend/enroll.hpp"

#include <gtest/gtest.h>

#include "backend/backend.hpp"
#include "backend_fixture.hpp"
#include "support/pauses.hpp"

namespace qor::backend {
namespace {

using namespace std::chrono_literals;
using log::Level;
using test::Reply;

class Enrollment : public testing::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        use_config();
    }
};

TEST_F(Enrollment, RetriesUntilTheDeviceApiAnswersAValidReply) {
    server.replies("POST", "/enroll",
                   {Reply{503, "busy"}, Reply{200, R"({"device_id":"d"})"}, Reply{200, "not json"},
                    Reply{200, "\xff\xfe"}, Reply{200, R"(["d-7", "t 7"])"}});
    const EnrollmentResponse r =
        *enroll_device(device_api(), "enrol-token", "my device & co", test::ShortPauses());
    EXPECT_EQ(r.device_id, "d-7");
    EXPECT_EQ(r.device_token, "t 7");

    const auto requests = server.requests("/enroll");
    ASSERT_EQ(requests.size(), 5u);
    for (const auto& req : requests) {
        EXPECT_EQ(req.request_line, "POST /enroll HTTP/1.1");
        EXPECT_EQ(req.body, "label=my+device+%26+co");
        EXPECT_EQ(req.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(req.header("Morvane-Device-Enrollment-Token"), "enrol-token");
        EXPECT_FALSE(req.header("Authorization"));
        EXPECT_FALSE(req.header("Morvane-Device-ID"));
        const auto names = req.header_names();
        const auto type = std::find(names.begin(), names.end(), "Content-Type");
        ASSERT_NE(type, names.end());
        ASSERT_NE(type + 1, names.end());
        EXPECT_EQ(*(type + 1), "Morvane-Device-Enrollment-Token");
    }

    const std::string again = "can't reach server for device enrollment, will try again in 5s. Error: ";
    EXPECT_EQ(messages(Level::Error),
              (std::vector<std::string>{
                  "enrolling new device with server...", again + server.url("enroll") + ": status code 503",
                  again + "can't parse enrollment response", again + "can't parse enrollment response",
                  again + "response body is not valid UTF-8"}));
}

TEST_F(Enrollment, AcceptsEveryStatusBelowFourHundredAndIgnoresExtraMembers) {
    server.reply("POST", "/enroll", Reply{202, R"( {"extra":1,"device_token":"t","device_id":"d"} )"});
    const EnrollmentResponse r = *enroll_device(device_api(), "e", "n", test::ShortPauses());
    EXPECT_EQ(r.device_id, "d");
    EXPECT_EQ(r.device_token, "t");
    EXPECT_EQ(messages(Level::Error).size(), 1u);
}

TEST_F(Enrollment, IdentityGivesUpAfterThreeAttempts) {
    server.reply("GET", "/identity", Reply{500, "oops"});
    const Identity id = fetch_identity(device_api().with_credentials({"dev", "tok"}), test::ShortPauses());
    EXPECT_EQ(id.device_certificate_pem, "");
    EXPECT_EQ(id.device_private_key_pem, "");
    const auto requests = server.requests("/identity");
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& req : requests) {
        EXPECT_EQ(req.request_line, "GET /identity HTTP/1.1");
        EXPECT_EQ(req.header("Authorization"), "Bearer tok");
        EXPECT_EQ(req.header("Morvane-Device-ID"), "dev");
        EXPECT_FALSE(req.header("Content-Type"));
        const auto names = req.header_names();
        const auto auth = std::find(names.begin(), names.end(), "Authorization");
        ASSERT_NE(auth, names.end());
        ASSERT_NE(auth + 1, names.end());
        EXPECT_EQ(*(auth + 1), "Morvane-Device-ID");
    }
    const std::string again =
        "can't reach server for device identity, will try again in 5s. Error: error fetching identity from "
        "server";
    EXPECT_EQ(messages(Level::Error),
              (std::vector<std::string>{again, again, again,
                                        "could not fetch identity from server after 3 attempts"}));
    EXPECT_EQ(messages(Level::Info).front(), "fetching identity from server...");
}

TEST_F(Enrollment, IdentityAcceptsOnlyTwoHundredAndAValidReply) {
    server.replies(
        "GET", "/identity",
        {Reply{202, "{}"}, Reply{200, R"({"device_id":"x","device_certificate_pem":"C"})"},
         Reply{200,
               R"({"device_id":"other","device_certificate_pem":"CERT","device_private_key_pem":"KEY"})"}});
    const Identity id = fetch_identity(device_api().with_credentials({"dev", "tok"}), test::ShortPauses());
    EXPECT_EQ(id.device_certificate_pem, "CERT");
    EXPECT_EQ(id.device_private_key_pem, "KEY");
    const std::string again = "can't reach server for device identity, will try again in 5s. Error: ";
    EXPECT_EQ(messages(Level::Error),
              (std::vector<std::string>{again + "error fetching identity from server, status: 202",
                                        again + "can't parse identity response"}));
    const auto infos = messages(Level::Info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "fetched identity from server"), 2);
}

TEST_F(Enrollment, EnrolThenFetchTheIdentityWithTheNewCredentials) {
    server.reply("POST", "/enroll", Reply{200, R"({"device_id":"new-id","device_token":"new token"})"});
    server.reply("GET", "/identity",
                 Reply{200, R"(["new-id","-----BEGIN CERTIFICATE-----\n","-----BEGIN PRIVATE KEY-----\n"])"});
    const config::Enrollment e = *enroll(device_api(), "enrol", "box", test::ShortPauses());
    EXPECT_EQ(e.device_id, "new-id");
    EXPECT_EQ(e.device_token, "new token");
    EXPECT_EQ(e.device_certificate_pem, "-----BEGIN CERTIFICATE-----\n");
    EXPECT_EQ(e.device_private_key_pem, "-----BEGIN PRIVATE KEY-----\n");
    const auto identity = server.requests("/identity").at(0);
    EXPECT_EQ(identity.header("Authorization"), "Bearer new token");
    EXPECT_EQ(identity.header("Morvane-Device-ID"), "new-id");
}

}  // namespace
}  // namespace qor::backend
