// qor-manifest status on devices the real agent brought into each state:
// what it prints, its exit status, and that it leaves every byte alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "agent_fixture.hpp"
#include "core/json.hpp"
#include "downloader/resume.hpp"
#include "support/json_text.hpp"

namespace qor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every entry below `root` as lstat and its bytes show it, links not followed.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        struct stat st{};
        ::lstat(entry.path().c_str(), &st);
        std::string seen = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                           std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        if (S_ISREG(st.st_mode)) {
            seen += " " + read_file(entry.path());
        }
        out[entry.path().string()] = seen;
    }
    return out;
}

class StatusToolTest : public AgentTest {
protected:
    ProcessResult status(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"status", "--config", config_path_};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_process(QOR_MANIFEST_TOOL, args);
    }

    void install_release(std::uint32_t version) {
        serve_manifest(
            release(version, {served_file("app.bin", device("app.bin"), "v" + std::to_string(version))}));
        const ProcessResult run = run_agent();
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }
};

struct Case {
    const char* what;
    std::function<void()> prepare;
    int exit_code;
    std::vector<std::string> lines;  // each a whole line of the text output
    std::function<void(const json::Value&)> check_json;
};

TEST_F(StatusToolTest, DeviceStatesAndExitStatus) {
    const Case cases[] = {
        {"fresh device: nothing written yet, the configured id",
         [] {},
         0,
         {"device id:          dev-1", "no state yet: the agent has not run with this configuration"},
         [](const json::Value& j) {
             EXPECT_EQ(compact(member(j, "has_state")), "false");
             EXPECT_EQ(compact(member(j, "installed")), "null");
             EXPECT_EQ(compact(member(j, "update_in_progress")), "false");
         }},
        {"installed release",
         [this] { install_release(1); },
         0,
         {"installed:          release-1, version 1, \"Release 1\", status Pass",
          ("tentative:          release-1, version 1, \"Release 1\", status Started (finished: the installed "
           "release)"),
          "update in progress: no", "updates inhibited:  no", "last failure:       none recorded"},
         [](const json::Value& j) {
             EXPECT_EQ(compact(member(j, "installed")),
                       R"({"id":"release-1","version":1,"name":"Release 1","status":"Pass"})");
             EXPECT_EQ(member(member(j, "tentative"), "phase").text(), "installed");
             EXPECT_EQ(compact(member(j, "update_in_progress")), "false");
             EXPECT_EQ(compact(member(j, "last_failure")), "null");
         }},
        {"deferred release waits for the next cycle",
         [this] {
             install_release(1);
             write_config(R"("stop_after_download":true)");
             install_release(2);
         },
         1,
         {"installed:          release-1, version 1, \"Release 1\", status Pass",
          "tentative:          release-2, version 2, \"Release 2\", status PendingRestart (downloaded and "
          "deferred: the agent installs it at its next cycle)",
          "update in progress: yes"},
         [](const json::Value& j) {
             EXPECT_EQ(member(member(j, "tentative"), "status").text(), "PendingRestart");
             EXPECT_EQ(member(member(j, "tentative"), "phase").text(), "deferred");
             EXPECT_EQ(compact(member(j, "update_in_progress")), "true");
         }},
        {"a release that failed",
         [this] {
             install_release(1);
             manifest::ManifestInfo bad = release(2, {served_file("app.bin", device("app.bin"), "v2")});
             bad.post_install = script("post.sh", "exit 3");
             serve_manifest(bad);
             ASSERT_EQ(run_agent().exit_code, 1);
         },
         0,
         {"tentative:          release-2, version 2, \"Release 2\", status FailPostInstall"},
         [](const json::Value& j) {
             EXPECT_EQ(member(member(j, "last_failure"), "id").text(), "release-2");
             EXPECT_EQ(member(member(j, "last_failure"), "status").text(), "FailPostInstall");
             EXPECT_EQ(member(member(j, "tentative"), "phase").text(), "ended");
         }},
        {"inhibited device",
         [this] {
             install_release(1);
             write_file(persist("MORVANE_INHIBIT_UPDATE"), "");
         },
         0,
         {"updates inhibited:  yes", "update in progress: no"},
         [](const json::Value& j) { EXPECT_EQ(compact(member(j, "inhibited")), "true"); }},
        {"undelivered reports and a download cut short",
         [this] {
             server_.reply("POST", "/update_events", Reply{503, ""});
             install_release(1);
             // The agent's staging file and resume record of an interrupted download.
             const manifest::FileEntry entry = served_file("app.bin", device("app.bin"), "v1");
             write_file(device("app.bin.morvane.new"), "0123456789");
             ASSERT_TRUE(downloader::write_resume_record(
                 device("app.bin.morvane.new"),
                 {entry.hash, entry.download_location, 100, 10, std::string(64, '0'), false, 0, ""}));
         },
         0,
         {"queued reports:     2",
          "resume data:        \"app.bin\", 10 of 100 bytes (10%) staged for \"" + device("app.bin") + "\""},
         [this](const json::Value& j) {
             EXPECT_EQ(compact(member(j, "queued_reports")), "2");
             EXPECT_EQ(compact(member(j, "resume")),
                       R"([{"name":"app.bin","install_location":)" + json_string(device("app.bin")) +
                           R"(,"staged_bytes":10,"total_bytes":100,"percent":10}])");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir_.file("data"));
        std::filesystem::remove_all(device());
        std::filesystem::create_directories(device());
        server_.reply("POST", "/update_events", Reply{200, ""});
        write_config();
        c.prepare();
        const auto before = snapshot(dir_.path());

        const ProcessResult text = status();
        const ProcessResult as_json = status({"--json"});

        EXPECT_EQ(snapshot(dir_.path()), before);
        EXPECT_EQ(text.exit_code, c.exit_code) << text.out << text.err;
        EXPECT_EQ(as_json.exit_code, c.exit_code) << as_json.err;
        for (const std::string& line : c.lines) {
            EXPECT_THAT("\n" + text.out, HasSubstr("\n" + line)) << text.out;
        }
        EXPECT_THAT(text.out + as_json.out + text.err + as_json.err, Not(HasSubstr("tok-1")));
        const auto doc = json::parse(as_json.out);
        ASSERT_TRUE(doc) << as_json.out;
        EXPECT_EQ(member(*doc, "device_id").text(), "dev-1");
        c.check_json(*doc);
    }
}

TEST_F(StatusToolTest, RefusesWhatTheAgentNeverWrites) {
    install_release(1);
    const std::string elsewhere = dir_.write("elsewhere.json", read_file(persist("state.json")));
    std::filesystem::remove(persist("state.json"));
    std::filesystem::create_symlink(elsewhere, persist("state.json"));
    std::filesystem::remove(persist("manifest.tentative"));
    ASSERT_EQ(::mkfifo(persist("manifest.tentative").c_str(), 0600), 0);

    const ProcessResult linked = status();
    EXPECT_EQ(linked.exit_code, 2);
    EXPECT_EQ(linked.out, "");
    EXPECT_EQ(linked.err, "Error: " + persist("state.json") + " is not a regular file; not read\n");

    std::filesystem::remove(persist("state.json"));
    const ProcessResult fifo = status();  // returns at once instead of waiting for a writer
    EXPECT_EQ(fifo.exit_code, 2);
    EXPECT_EQ(fifo.err, "Error: " + persist("manifest.tentative") + " is not a regular file; not read\n");

    EXPECT_EQ(run_process(QOR_MANIFEST_TOOL, {"status"}).exit_code, 2);
}

TEST_F(StatusToolTest, LastFailureAndHistoryAfterAFewReleases) {
    install_release(1);
    manifest::ManifestInfo bad = release(2, {served_file("app.bin", device("app.bin"), "v2")});
    bad.post_install = script("post.sh", "exit 3");
    serve_manifest(bad);
    ASSERT_EQ(run_agent().exit_code, 1);
    install_release(3);

    const ProcessResult text = status();
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_THAT(text.out,
                ::testing::ContainsRegex("\nlast failure: +release-2, version 2, status FailPostInstall "
                                         "at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z: FailPostInstall\n"));

    const ProcessResult lines = status({"--history"});
    EXPECT_EQ(lines.exit_code, 0) << lines.err;
    const ProcessResult as_json = status({"--history", "--json"});
    const auto doc = json::parse(as_json.out);
    ASSERT_TRUE(doc && doc->type == json::Value::Type::Array) << as_json.out;
    std::vector<std::string> seen;
    for (const json::Value& entry : doc->items()) {
        const std::string_view status = member(entry, "status").text();
        seen.push_back(std::string(member(entry, "id").text()) + " " + std::string(status));
        EXPECT_EQ(!member(entry, "error").is_null(), status == "FailPostInstall") << compact(entry);
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{"release-1 Started", "release-1 Pass", "release-2 Started",
                                        "release-2 FailPostInstall", "release-3 Started", "release-3 Pass"}));
    EXPECT_THAT(lines.out, HasSubstr("release-3, version 3, status Pass at "));
    EXPECT_THAT(read_file(persist("history.jsonl")), Not(HasSubstr("tok-1")));
}

TEST_F(StatusToolTest, HistoryKeepsTheLastHundredChanges) {
    std::string old_lines;
    for (int i = 0; i < 120; ++i) {
        old_lines += R"({"time":"2025-01-01T00:00:00Z","id":"old-)" + std::to_string(i) +
                     R"(","version":1,"status":"Pass"})" + "\n";
    }
    std::filesystem::create_directories(persist());
    write_file(persist("history.jsonl"), old_lines);
    install_release(1);

    const std::string out = status({"--history", "--json"}).out;
    const auto doc = json::parse(out);
    ASSERT_TRUE(doc) << out;
    ASSERT_EQ(doc->items().size(), 100u);
    EXPECT_EQ(member(doc->items()[0], "id").text(), "old-22");
    EXPECT_EQ(member(doc->items()[99], "id").text(), "release-1");
}

TEST_F(StatusToolTest, PersistentDirectoryInTheWayIsAnError) {
    const std::string blocker = dir_.write("blocker", "");
    const std::string config = read_file(config_path_);
    const std::string patched = std::regex_replace(config, std::regex("\"persistent_directory\":\"[^\"]*\""),
                                                   "\"persistent_directory\":\"" + blocker + "\"");
    dir_.write("config.json", patched);
    const ProcessResult on_file = status();
    EXPECT_EQ(on_file.exit_code, 2);
    EXPECT_EQ(on_file.out, "");
    EXPECT_THAT(on_file.err,
                HasSubstr("Error: can't read persistent directory \"" + blocker + "/morvane-persist\""));

    std::filesystem::remove(blocker);
    std::filesystem::create_directories(blocker + "/morvane-persist");
    write_file(blocker + "/morvane-persist/unused", "");
    ::chmod(blocker.c_str(), 0);
    const ProcessResult unreadable = status();
    ::chmod(blocker.c_str(), 0755);
    if (::geteuid() != 0) {
        EXPECT_EQ(unreadable.exit_code, 2) << unreadable.out;
        EXPECT_THAT(unreadable.err, HasSubstr("Permission denied"));
    }
}

}  // namespace
}  // namespace qor::test
