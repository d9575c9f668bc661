// What an operator reads when something fails: a one-shot run that cannot
// upload its metadata still checks and ends, a failed post-install command
// shows its output, and file-system failures name the path involved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>

#include "agent_fixture.hpp"

namespace qor::test {
namespace {

using ::testing::HasSubstr;

// Starts the agent as a child process for each case and checks its exit code and what it wrote to
// standard error. A test prepares one kind of trouble through the test server's replies, the
// config file or the permissions of a directory, then runs the agent and looks for message
// fragments. Quotes, paths and line breaks are part of those fragments, so a change of wording in
// the agent breaks them. Cases in one test share its server and temporary directory, so each pass
// sets its own replies again.
class FailureExplainedTest : public AgentTest {};

TEST_F(FailureExplainedTest, OneShotRunGivesUpTheMetadataUploadAndChecks) {
    struct Case {
        const char* what;
        bool closed_port;
        int exit_code;
    };
    // Both cases lose the upload, but only the first still gets an answer to the manifest request,
    // the 204 that means no update, and so ends with 0. With the closed port the check fails as
    // well, hence 1.
    const Case cases[] = {
        {"device API answers 500 to the upload", false, 0},
        {"nothing listens at the device API", true, 1},
    };
    const std::string metadata = dir_.write("device-info.json", R"({"model":"bench"})");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.reply("POST", "/metadata", Reply{500, ""});
        server_.reply("GET", "/manifest", Reply{204, ""});
        // The argument is a bare piece of JSON without braces; the appended quote closes the
        // metadata_path string that the raw literal leaves open.
        write_config(R"("network_timeout":"5","metadata_path":")" + metadata + "\"");
        ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = c.closed_port ? "https://127.0.0.1:1/" : server_.base_url();
        options.cwd = dir_.path();
        // Longer than the 12 seconds allowed below, so a run that is merely slow still ends by
        // itself and leaves its output to read.
        options.timeout = std::chrono::seconds(20);
        const auto start = std::chrono::steady_clock::now();
        const ProcessResult run = run_qor({"--config", config_path_, "--log-level", "info"}, options);

        EXPECT_FALSE(run.timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
        EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
        EXPECT_THAT(run.err,
                    HasSubstr("~~ metadata upload given up for this run after 3 attempt(s); going on "
                              "with the check\n"));
        EXPECT_THAT(run.err, HasSubstr("can't upload metadata, will try again in 1s -- "));
        if (!c.closed_port) {
            EXPECT_THAT(run.err, HasSubstr("~~ No update available"));
        }
    }
}

TEST_F(FailureExplainedTest, FailedPostInstallCommandShowsItsOutput) {
    std::filesystem::create_directories(device());
    manifest::ManifestInfo info = release(1, {served_file("app.bin", device("app.bin"), "v1")});
    // Writes to both streams and exits with a status other than 1, so the message must keep the
    // two outputs apart and show the script's own status, while the agent itself exits with 1.
    info.post_install = script("post.sh", "echo started; echo broken >&2; exit 5");
    serve_manifest(info);

    const ProcessResult run = run_agent();

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err,
                HasSubstr("!! Post_install script err, reverting\n!! script: " + info.post_install.value() +
                          "\nstatus: 5\nstdout: \"started\\n\"\nstderr: \"broken\\n\"\n"));
}

TEST_F(FailureExplainedTest, FileSystemFailuresNameThePath) {
    struct Case {
        const char* what;
        // A function rather than a value, so the entry is built in the pass that uses it, after
        // the directories below exist.
        std::function<manifest::FileEntry()> entry;
        std::vector<std::string> lines;
    };
    const std::string missing = dir_.file("no-such-source.bin");
    const std::string locked = dir_.file("locked");
    const Case cases[] = {
        {"missing local download_location",
         [&] {
             manifest::FileEntry e = served_file("app.bin", device("app.bin"), "v1");
             e.download_location = missing;
             return e;
         },
         {"No such file or directory (os error 2)", "opening for reading \"" + missing + "\""}},
        {"install directory not writable",
         [&] { return served_file("app.bin", locked + "/app.bin", "v1"); },
         {"FailDownload", "Permission denied (os error 13)",
          "creating the staging file \"" + locked + "/app.bin.morvane.new\""}},
        {"wrong hash",
         [&] {
             manifest::FileEntry e = served_file("app.bin", device("app.bin"), "v1");
             // The download itself succeeds and fills the staging file; only the comparison
             // afterwards fails, which is why the message also reports the removal.
             e.hash = std::string(64, '0');
             return e;
         },
         {"invalid file hash", "\"app.bin\": the bytes received do not match its hash; staging file \"" +
                                   device("app.bin.morvane.new") + "\" removed"}},
    };
    std::filesystem::create_directories(device());
    std::filesystem::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    // Goes up with each release served, so no pass offers a version number that an earlier one
    // used. As root the locked case is skipped before the increment, and the versions are 1 and 2.
    std::uint32_t version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (::geteuid() == 0 && c.entry().install_location.starts_with(locked)) {
            continue;  // root writes anywhere
        }
        serve_manifest(release(version++, {c.entry()}));
        const ProcessResult run = run_agent();
        EXPECT_EQ(run.exit_code, 1);
        for (const std::string& line : c.lines) {
            EXPECT_THAT(run.err, HasSubstr(line)) << run.err;
        }
    }
    ::chmod(locked.c_str(), 0755);
}

TEST_F(FailureExplainedTest, StartUpAndLocalManifestFailuresNameThePath) {
    // Creating a directory beneath a regular file fails for root too, so this case needs no skip.
    const std::string blocker = dir_.write("blocker", "a file where a directory should be");
    const std::string config = read_file(config_path_);
    dir_.write("config.json", std::regex_replace(config, std::regex("\"persistent_directory\":\"[^\"]*\""),
                                                 "\"persistent_directory\":\"" + blocker + "\""));
    const ProcessResult state = run_agent();
    EXPECT_EQ(state.exit_code, 1);
    EXPECT_THAT(state.err,
                HasSubstr("Error: can't create persistent directory, check permissions\n\nCaused by:\n"
                          "    \"" +
                          blocker + "/morvane-persist\": "));

    // Replaces the config with the blocked directory, which would otherwise end this run before it
    // reached the manifest.
    write_config(R"("disable_reporting":true)");
    // The misspelt name is deliberate: the test creates no such file.
    const ProcessResult typo = run_agent({"install", "relase.json"});
    EXPECT_EQ(typo.exit_code, 1);
    EXPECT_THAT(typo.err,
                HasSubstr("!! manifest file \"relase.json\" refused (the network and enrolment token "
                          "are not involved): "));
    EXPECT_THAT(typo.err, HasSubstr("No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace qor::test
