/*
 * Checks how a manifest is fetched from the device API and, when that fails, from an optional
 * backup URL. The tests script replies on loopback servers, call the fixture's fetch() and then
 * compare the returned value, the recorded requests and the log messages. A fetch ends in one of
 * three ways: a text, an empty optional for "nothing new", or an error. The inherited server plays
 * the device API and backup_server the user's own domain. The environment switch that asks for a
 * simulated failure is tested at the end without the fixture.
 */
#include "backend/fetch_manifest.hpp"

#include <gtest/gtest.h>

#include "backend/backend.hpp"
#include "backend_fixture.hpp"
#include "net/http.hpp"

namespace qor::backend {
namespace {

using log::Level;
using test::Reply;

class FetchManifest : public testing::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        use_config();
    }

    // An empty base_url selects the inherited test server. The current manifest number 7 and the
    // device ID "dev-1" are fixed here because expect_manifest_request() looks for exactly these
    // values.
    Result<std::optional<std::string>> fetch(const std::optional<std::string>& backup = std::nullopt,
                                             bool fail_device_api = false, std::string base_url = {}) {
        // The space in the token shows that it reaches the Authorization header unencoded.
        const net::DeviceApi api = device_api(std::move(base_url)).with_credentials({"dev-1", "tok en"});
        return fetch_manifest(api, 7, backup, fail_device_api);
    }

    static void expect_manifest_request(const test::RecordedRequest& r, const std::string& request_line) {
        EXPECT_EQ(r.request_line, request_line);
        EXPECT_EQ(r.header("Authorization"), "Bearer tok en");
        EXPECT_EQ(r.header("Morvane-Current-Manifest"), "7");
        EXPECT_EQ(r.header("Morvane-Device-ID"), "dev-1");
        EXPECT_FALSE(r.header("Content-Type"));
        // The HTTP library adds headers of its own, so other names are dropped before the
        // comparison. What remains fixes the order of the three headers and rules out duplicates,
        // but says nothing about the rest.
        auto names = r.header_names();
        std::erase_if(names, [](const std::string& n) {
            return n != "Authorization" && n != "Morvane-Current-Manifest" && n != "Morvane-Device-ID";
        });
        EXPECT_EQ(names, (std::vector<std::string>{"Authorization", "Morvane-Current-Manifest",
                                                   "Morvane-Device-ID"}));
    }

    // GoogleTest builds a new fixture object for each test, so the list of recorded requests
    // starts empty.
    test::TestServer backup_server;
};

// The body is handed back without being parsed, so broken JSON counts as a successful fetch here.
// The backup is configured but must stay untouched.
TEST_F(FetchManifest, TwoHundredReturnsTheTextAsItIs) {
    server.reply("GET", "/manifest", Reply{200, "{not even json"});
    const auto text = fetch(backup_server.url("m.json"));
    ASSERT_TRUE(text) << text.error().report();
    EXPECT_EQ(*text, std::optional<std::string>("{not even json"));
    expect_manifest_request(server.requests("/manifest").at(0), "GET /manifest HTTP/1.1");
    EXPECT_TRUE(backup_server.requests().empty());
    EXPECT_EQ(messages(Level::Info),
              (std::vector<std::string>{"fetched and decoded a manifest from morvane"}));
}

// An empty body is a present optional holding "", which callers can tell apart from the
// std::nullopt of a 204.
TEST_F(FetchManifest, EmptyTwoHundredIsAnEmptyText) {
    server.reply("GET", "/manifest", Reply{200, ""});
    const auto text = fetch();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::optional<std::string>(""));
}

// 204 counts as an answer and not as a failure, so the backup is not asked even though one is
// given.
TEST_F(FetchManifest, TwoHundredFourIsNothingNewAndFinal) {
    server.reply("GET", "/manifest", Reply{204, ""});
    const auto text = fetch(backup_server.url("m.json"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::nullopt);
    EXPECT_TRUE(backup_server.requests().empty());
    EXPECT_EQ(messages(Level::Info), (std::vector<std::string>{"No new manifest available"}));
}

TEST_F(FetchManifest, FailureWithoutBackupNamesTheDeviceApi) {
    server.reply("GET", "/manifest", Reply{500, "broken"});
    const auto text = fetch();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "error fetching latest manifest from morvane");
    ASSERT_NE(text.error().cause(), nullptr);
    EXPECT_EQ(text.error().cause()->message(), server.url("manifest") + ": status code 500");
    // Without a backup the error is only returned. It is logged when a backup takes over, because
    // the return value then carries the backup's result instead.
    EXPECT_TRUE(messages(Level::Error).empty());
}

// 201 is not an HTTP failure, so there is no underlying error to attach as a cause. The status
// goes into the message itself, whereas a 500 appears in the cause.
TEST_F(FetchManifest, UnexpectedSuccessStatusIsAnErrorWithoutCause) {
    server.reply("GET", "/manifest", Reply{201, R"({"a manifest":1})"});
    const auto text = fetch();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "error fetching latest manifest from morvane, status: 201");
    EXPECT_EQ(text.error().cause(), nullptr);
}

TEST_F(FetchManifest, UnreadableBodyIsAnError) {
    // The byte 0xC0 cannot occur in valid UTF-8, so this body fails the check on its last byte.
    server.reply("GET", "/manifest", Reply{200, "ok\xc0"});
    const auto text = fetch();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "error fetching latest manifest from morvane");
    ASSERT_NE(text.error().cause(), nullptr);
    EXPECT_EQ(text.error().cause()->message(), "response body is not valid UTF-8");
}

TEST_F(FetchManifest, BodyOverTenMebibytesIsAnError) {
    // One byte past the limit, which is 10 * 1024 * 1024 = 10485760 as the message below spells
    // out.
    server.reply("GET", "/manifest", Reply{200, std::string(net::kMaxTextBody + 1, 'm')});
    const auto text = fetch();
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "error fetching latest manifest from morvane");
    ASSERT_NE(text.error().cause(), nullptr);
    EXPECT_EQ(text.error().cause()->message(),
              server.url("manifest") + ": response body is larger than 10485760 bytes");
}

TEST_F(FetchManifest, FailedDeviceApiFallsBackToTheBackupWithTheSameHeaders) {
    // The unusual reason phrase shows that the logged error quotes what the server sent and not
    // the standard text for 500.
    server.reply("GET", "/manifest", Reply{500, "", "text/plain", {}, "Broken Here"});
    backup_server.reply("GET", "/releases/m.json", Reply{200, "backup text"});
    const auto text = fetch(backup_server.url("releases/m.json?x=1"));
    ASSERT_TRUE(text) << text.error().report();
    EXPECT_EQ(*text, std::optional<std::string>("backup text"));
    // The reply is registered by path alone, but the request line must still carry the query
    // string "?x=1" of the configured URL.
    expect_manifest_request(backup_server.requests().at(0), "GET /releases/m.json?x=1 HTTP/1.1");
    const auto errors = messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0],
              "Err(error fetching latest manifest from morvane: Status(500, Response[status: 500, "
              "status_text: Broken Here, url: " +
                  server.url("manifest") + "]))");
    EXPECT_EQ(messages(Level::Info),
              (std::vector<std::string>{"fetched and decoded a manifest from user provided domain"}));
}

// Once the backup has been asked, its outcome is final, be it an error or "nothing new". The
// errors name the user provided domain, so the device API's failure is found only in the log.
TEST_F(FetchManifest, BackupResultIsReturnedWhateverItIs) {
    // This reply stays in force for the three fetches below, and a 201 is enough to send each of
    // them on to the backup.
    server.reply("GET", "/manifest", Reply{201, ""});
    backup_server.reply("GET", "/m", Reply{206, "partial"});
    auto text = fetch(backup_server.url("m"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(),
              "error fetching latest manifest from user provided domain, status: 206");

    backup_server.reply("GET", "/m", Reply{404, ""});
    text = fetch(backup_server.url("m"));
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "error fetching latest manifest from user provided domain");

    backup_server.reply("GET", "/m", Reply{204, ""});
    text = fetch(backup_server.url("m"));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::nullopt);
}

// With the hook set, the device API's exchange fails before a request goes out, although the
// server would answer 200. The simulated error has no cause, and the backup still works normally.
TEST_F(FetchManifest, TestingHookFailsOnlyTheDeviceApiExchange) {
    server.reply("GET", "/manifest", Reply{200, "primary"});
    backup_server.reply("GET", "/m", Reply{200, "backup"});
    auto text = fetch(std::nullopt, true);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "error fetching latest manifest from morvane");
    EXPECT_EQ(text.error().cause(), nullptr);
    text = fetch(backup_server.url("m"), true);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, std::optional<std::string>("backup"));
    EXPECT_TRUE(server.requests().empty());
    // Two fetches failed on the device API but one line is logged: the first had no backup and
    // returned its error instead.
    EXPECT_EQ(messages(Level::Error),
              (std::vector<std::string>{"Err(error fetching latest manifest from morvane)"}));
}

// The comparison is exact: a trailing space or an empty value does not count. The null entry
// stands for an unset variable, and the variable is removed at the end because the environment is
// shared by the whole test process.
TEST(ManifestFetchFailureRequested, OnlyTheExactValueAsksForIt) {
    for (const auto& [value, expected] : std::vector<std::pair<const char*, bool>>{
             {"fail_manifest_fetch", true}, {"fail_manifest_fetch ", false}, {"", false}, {nullptr, false}}) {
        if (value != nullptr) {
            ::setenv("MORVANE_TESTING", value, 1);
        } else {
            ::unsetenv("MORVANE_TESTING");
        }
        EXPECT_EQ(manifest_fetch_failure_requested(), expected) << (value ? value : "unset");
    }
    ::unsetenv("MORVANE_TESTING");
}

// The plain HTTP server is running and would answer 200, so its empty request list shows that the
// URL was refused before a request was sent.
TEST_F(FetchManifest, HttpBaseUrlFailsWithoutContactingAnything) {
    test::TestServer plain(test::ServerKind::PlainHttp);
    plain.reply("GET", "/manifest", Reply{200, "primary"});
    const auto text = fetch(std::nullopt, false, plain.base_url());
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "error fetching latest manifest from morvane");
    EXPECT_TRUE(plain.requests().empty());
}

// "manifest" is appended to the base URL as plain text: "api/v1/" gives /api/v1/manifest and
// "api/v1" gives /api/v1manifest. No slash is added, so a configured base URL has to end with its
// own.
TEST_F(FetchManifest, BaseUrlIsUsedVerbatim) {
    server.reply("GET", "/api/v1/manifest", Reply{200, "with slash"});
    server.reply("GET", "/api/v1manifest", Reply{200, "glued"});
    EXPECT_EQ(*fetch(std::nullopt, false, server.url("api/v1/")), std::optional<std::string>("with slash"));
    EXPECT_EQ(*fetch(std::nullopt, false, server.url("api/v1")), std::optional<std::string>("glued"));
}

}  // namespace
}  // namespace qor::backend
