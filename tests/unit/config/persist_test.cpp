/*
 * Follows the device state from JSON text to the file on disk. The first tests take a Persist
 * through parse_state_json and serialize_state alone, pinning the exact output and the texts that
 * must be refused. The StateInit tests run init_state in a scratch directory and show where it
 * looks: a valid state file first, then the configured credentials, then the enrollment callback.
 * The last test saves one shared Persist from two threads.
 */
#include "config/persist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "config/config.hpp"
#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qor::config {
namespace {

// Written in the member order and spacing of the writer, with an empty request body, a control
// character, a quote, a backslash and a newline to exercise the escapes.
constexpr std::string_view kCompact =
    R"({"nw_reqs":[["update_events",[97,61]],["update_events",[]]],"device_id":"id-1","device_token":"tok",)"
    R"("last_booted_part":"","device_certificate_pem":"-----BEGIN CERTIFICATE-----\nMII\u0001\"\\\n",)"
    R"("device_private_key_pem":"k\u00e9y"})";

// A parse failure is returned as text with the prefix "invalid: ", which cannot equal the expected
// JSON, so a failed comparison prints the reason.
std::string round_trip(std::string_view text) {
    Persist p;
    auto parsed = parse_state_json(text, p);
    if (!parsed) {
        return "invalid: " + parsed.error().message();
    }
    return *serialize_state(p);
}

TEST(StateFile, RoundTripsByteForByte) {
    // The writer keeps non-ASCII text as it is; the escaped form above is normalised once.
    const std::string normal = round_trip(kCompact);
    EXPECT_EQ(round_trip(normal), normal);
    Persist p;
    ASSERT_TRUE(parse_state_json(kCompact, p));
    ASSERT_EQ(p.nw_reqs.size(), 2u);
    EXPECT_EQ(p.nw_reqs.entries()[0].path, "update_events");
    // A body is stored as an array of byte values: 97 and 61 are "a" and "=".
    EXPECT_EQ(p.nw_reqs.entries()[0].body, "a=");
    EXPECT_EQ(p.device_certificate_pem, "-----BEGIN CERTIFICATE-----\nMII\x01\"\\\n");
    EXPECT_EQ(p.device_private_key_pem, "k\xC3\xA9y");
    // The six characters of the escape become two UTF-8 bytes. Nothing else may change, so the
    // control character keeps its escaped form.
    EXPECT_EQ(normal, std::string(kCompact).replace(std::string(kCompact).find("\\u00e9"), 6, "\xC3\xA9"));
}

TEST(StateFile, HandFormattedIsRewrittenCompact) {
    // The members are in the reverse of the writer's order. Output returns to the fixed order and
    // drops the unknown member. 0 and 255 are the limits of a body byte.
    const std::string spaced = R"({
      "device_private_key_pem": "",  "device_certificate_pem" : "",
      "last_booted_part": "a", "device_token": "t", "device_id": "d",
      "nw_reqs": [ [ "update_events", [ 0, 255 ] ] ],
      "unknown": {"x": [null]}
    }
    )";
    EXPECT_EQ(round_trip(spaced),
              R"({"nw_reqs":[["update_events",[0,255]]],"device_id":"d","device_token":"t",)"
              R"("last_booted_part":"a","device_certificate_pem":"","device_private_key_pem":""})");
}

TEST(StateFile, BrokenFilesAreInvalid) {
    // Covers truncation, a missing or repeated member, nulls, a request without a body, trailing
    // text and bad UTF-8. A body element must be a number from 0 to 255, so 256 and -1 fail just
    // outside the range. An empty device_private_key_pem is accepted elsewhere, but leaving the
    // member out is not.
    const std::string_view cases[] = {
        "",
        R"({"nw_reqs":[],"device_id":"d","device_token":"t")",
        R"({"nw_reqs":[],"device_id":"d","device_token":"t","last_booted_part":"","device_certificate_pem":""})",
        (R"({"nw_reqs":[],"device_id":"d","device_id":"d","device_token":"t","last_booted_part":"",)"
         R"("device_certificate_pem":"","device_private_key_pem":""})"),
        (R"({"nw_reqs":null,"device_id":"d","device_token":"t","last_booted_part":"",)"
         R"("device_certificate_pem":"","device_private_key_pem":""})"),
        (R"({"nw_reqs":[],"device_id":"d","device_token":null,"last_booted_part":"",)"
         R"("device_certificate_pem":"","device_private_key_pem":""})"),
        (R"({"nw_reqs":[["p",[256]]],"device_id":"d","device_token":"t","last_booted_part":"",)"
         R"("device_certificate_pem":"","device_private_key_pem":""})"),
        (R"({"nw_reqs":[["p",[-1]]],"device_id":"d","device_token":"t","last_booted_part":"",)"
         R"("device_certificate_pem":"","device_private_key_pem":""})"),
        (R"({"nw_reqs":[["p",[null]]],"device_id":"d","device_token":"t","last_booted_part":"",)"
         R"("device_certificate_pem":"","device_private_key_pem":""})"),
        (R"({"nw_reqs":[["p"]],"device_id":"d","device_token":"t","last_booted_part":"",)"
         R"("device_certificate_pem":"","device_private_key_pem":""})"),
        (R"({"nw_reqs":[],"device_id":"d","device_token":"t","last_booted_part":"",)"
         R"("device_certificate_pem":"","device_private_key_pem":""}x)"),
        ("{\"nw_reqs\":[],\"device_id\":\"\xff\",\"device_token\":\"t\",\"last_booted_part\":\"\","
         "\"device_certificate_pem\":\"\",\"device_private_key_pem\":\"\"}"),
    };
    for (std::string_view text : cases) {
        Persist p;
        EXPECT_FALSE(parse_state_json(text, p)) << text;
    }
}

// A configuration in a scratch directory, for the steps that read it.
class StateInit : public testing::Test {
protected:
    test::TempDir dir;
    Config config;

    // Overwrites the directory and name of `c`. Neither level of the directory has been made at
    // this point, so init_state has to create both unless the test does.
    void configure(Config c) {
        c.persistent_directory = dir.file("persist/morvane-persist");
        c.name = "dev";
        config = std::move(c);
    }
    // The four values that init_state wants together. Tests clear one to get an incomplete set.
    static Config credentials() {
        Config c;
        c.device_id = "id-7";
        c.device_token = "tok-7";
        c.device_certificate_pem = "CERT";
        c.device_private_key_pem = "KEY";
        return c;
    }
    [[nodiscard]] std::string state_path() const { return dir.file("persist/morvane-persist/state.json"); }
};

TEST_F(StateInit, ConfiguredCredentialsAreWrittenPrivately) {
    configure(credentials());
    // Must exist before init_state runs, or the device id line would be missed.
    test::LogCapture logs;
    // The callback is empty: with complete credentials init_state succeeds without enrolling.
    auto p = init_state(config, EnrollFn{});
    ASSERT_TRUE(p) << p.error().report();
    EXPECT_EQ((*p)->file_path, state_path());
    EXPECT_EQ(test::read_file(state_path()),
              R"({"nw_reqs":[],"device_id":"id-7","device_token":"tok-7","last_booted_part":"",)"
              R"("device_certificate_pem":"CERT","device_private_key_pem":"KEY"})");
    struct stat st{};
    ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
    // The file holds the token and the private key, so only its owner may read or write it. The
    // mask removes the file type bits from st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto lines = logs.starting_with("Device id: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "Device id: id-7");
    EXPECT_EQ(lines[0].target, "qor::config::persist");
    EXPECT_EQ(lines[0].level, log::Level::Info);
}

TEST_F(StateInit, ValidFileWinsAndIsNormalised) {
    Config c;
    c.device_id = "only-id";  // incomplete, but not looked at when the file is valid
    configure(std::move(c));
    dir.write("persist/morvane-persist/state.json",
              R"( { "nw_reqs": [["update_events", [1]]], "device_id": "file-id", "device_token": "t",
                    "last_booted_part": "", "device_certificate_pem": "", "device_private_key_pem": "" } )");
    auto p = init_state(config, EnrollFn{});
    ASSERT_TRUE(p) << p.error().report();
    EXPECT_EQ((*p)->device_id, "file-id");
    // The values are unchanged but the layout is compact, which shows that init_state saves even
    // when it loaded a valid file.
    EXPECT_EQ(test::read_file(state_path()),
              R"({"nw_reqs":[["update_events",[1]]],"device_id":"file-id","device_token":"t",)"
              R"("last_booted_part":"","device_certificate_pem":"","device_private_key_pem":""})");
}

TEST_F(StateInit, BrokenFileIsTreatedAsAbsent) {
    configure(credentials());
    dir.write("persist/morvane-persist/state.json",
              R"({"nw_reqs":[["update_events",[256]]],"device_id":"old")");
    auto p = init_state(config, EnrollFn{});
    ASSERT_TRUE(p) << p.error().report();
    // Neither the old id nor the request from the broken text may end up in the new state.
    EXPECT_EQ((*p)->device_id, "id-7");
    EXPECT_TRUE((*p)->nw_reqs.empty());
}

TEST_F(StateInit, CredentialRulesWithoutStateFile) {
    const std::string either_all =
        "Invalid configuration: either all device_token,\n"
        "                       device_id, device_certificate_pem, and device_private_key_pem must\n"
        "                       be specified, or none";
    Config partial = credentials();
    partial.device_certificate_pem.reset();
    Config key_only;
    key_only.device_private_key_pem = "KEY";
    Config token_only;
    token_only.device_enrollment_token = "enrol";
    // One credential is enough to require the other three. With none of them init_state turns to
    // enrollment, which needs a token first and then a callback; the last case has the token but
    // an empty EnrollFn.
    const std::pair<Config, std::string> cases[] = {
        {partial, either_all},
        {key_only, either_all},
        {Config{}, "Invalid configuration: No enrollment token specified"},
        {token_only, "device enrollment is not available in this build"},
    };
    for (const auto& [c, expected] : cases) {
        configure(c);
        auto p = init_state(config, EnrollFn{});
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().report(), expected);
        // A refused configuration must leave no state behind, because a valid file would win over
        // the configuration at the next start.
        EXPECT_EQ(test::read_file(state_path()), "");
    }
}

TEST_F(StateInit, EnrolmentFillsTheState) {
    Config c;
    c.device_enrollment_token = "enrol-tok";
    configure(std::move(c));
    std::string seen;
    // The callback gets the configured token and name, and what it returns becomes the state.
    // `seen` is captured by reference, so it can be checked after the call.
    auto p = init_state(config, [&](const std::string& token, const std::string& name) {
        seen = token + "/" + name;
        return Enrollment{"new-id", "new-token", "", ""};
    });
    ASSERT_TRUE(p) << p.error().report();
    EXPECT_EQ(seen, "enrol-tok/dev");
    EXPECT_EQ((*p)->device_token, "new-token");
    EXPECT_NE(test::read_file(state_path()).find(R"("device_id":"new-id")"), std::string::npos);
}

TEST_F(StateInit, DirectoryAndWriteFailures) {
    // A plain file in place of the parent directory makes creation fail with error 20, and the
    // message quotes the full path that was wanted.
    dir.write("persist", "a file where the directory should be");
    configure(credentials());
    EXPECT_EQ(init_state(config, EnrollFn{}).error().report(),
              "can't create persistent directory, check permissions\n\nCaused by:\n    \"" +
                  config.persistent_directory + "\": Not a directory (os error 20)");

    ::unlink(dir.file("persist").c_str());
    ASSERT_EQ(::mkdir(dir.file("persist").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.file("persist/morvane-persist").c_str(), 0700), 0);
    // The directory named state.json cannot be read as a state either, yet the error comes from
    // writing: init_state treats it as absent and goes on to the configured credentials.
    ASSERT_EQ(::mkdir(state_path().c_str(), 0700), 0);  // a directory cannot be replaced by the file
    configure(credentials());
    EXPECT_EQ(init_state(config, EnrollFn{}).error().report(),
              "can't write state to persistent folder, check permissions\n\nCaused by:\n"
              "    Is a directory (os error 21)");
}

TEST_F(StateInit, ConcurrentSavesLeaveAWholeFile) {
    configure(credentials());
    auto p = init_state(config, EnrollFn{});
    ASSERT_TRUE(p);
    Persist& persist = **p;
    // Both threads push to and save the same object with no lock of their own. ASSERT_TRUE leaves
    // only this lambda, so a failure stops one worker and not the test.
    const auto worker = [&persist](char tag) {
        for (int i = 0; i < 20; ++i) {
            ASSERT_TRUE(persist.nw_reqs.push({"update_events", std::string(1, tag)}, false));
            ASSERT_TRUE(save_state(persist));
        }
    };
    std::thread a(worker, 'a');
    std::thread b(worker, 'b');
    // Both threads must finish before the file is read and before `p`, which owns the shared
    // state, goes out of scope.
    a.join();
    b.join();
    Persist reread;
    ASSERT_TRUE(parse_state_json(test::read_file(state_path()), reread));
    // Two threads with 20 pushes each make 40. A save that put an older snapshot over a newer one
    // could leave fewer, and mixed writes could make the text unparseable. The count also shows
    // that equal requests are not merged.
    EXPECT_EQ(reread.nw_reqs.size(), 40u);
}

}  // namespace
}  // namespace qor::config
