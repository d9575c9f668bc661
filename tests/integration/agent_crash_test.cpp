// Power-cut safety: the agent is killed with SIGKILL at many points of a
// multi-file update, then started again until it finishes. The device must
// end with the new release complete, and the agent's own files must never
// be left truncated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "agent_fixture.hpp"
#include "config/persist.hpp"

namespace qor::test {
namespace {

constexpr int kFiles = 4;

std::string content(int i, const std::string& release) {
    return std::string(std::size_t{1024} * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i)) +
           release;
}

// Every file the agent keeps must be whole: valid state, valid manifests.
void expect_agent_files_whole(const std::string& persist_dir) {
    const std::string state = read_file(persist_dir + "/state.json");
    if (!state.empty()) {
        config::Persist parsed;
        EXPECT_TRUE(config::parse_state_json(state, parsed)) << state;
    }
    for (const char* name : {"manifest.current", "manifest.tentative"}) {
        const std::string path = persist_dir + "/" + name;
        if (std::filesystem::exists(path)) {
            EXPECT_TRUE(manifest::parse_manifest(read_file(path))) << name;
        }
    }
}

class AgentCrashTest : public AgentTest {
protected:
    // Even files exist with old content; every file is served with new content.
    std::vector<manifest::FileEntry> plant_release_files() {
        std::vector<manifest::FileEntry> files;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "f" + std::to_string(i);
            if (i % 2 == 0) {
                write_file(device(name), content(i, "old"));
            }
            files.push_back(served_file(name, device(name), content(i, "new")));
        }
        return files;
    }
};

TEST_F(AgentCrashTest, KilledAnywhereTheNextRunsFinishTheRelease) {
    std::vector<manifest::FileEntry> files = plant_release_files();
    serve_manifest(release(1, files));

    const auto started = std::chrono::steady_clock::now();
    const ProcessResult clean = run_agent();
    const auto duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    ASSERT_EQ(clean.exit_code, 0) << clean.err;

    // Kill points spread over the whole run, each on a fresh device.
    constexpr int kPoints = 10;
    for (int point = 1; point <= kPoints; ++point) {
        std::filesystem::remove_all(dir_.file("data"));
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "f" + std::to_string(i);
            std::filesystem::remove(device(name));
            std::filesystem::remove(device(name + ".morvane.new"));
            std::filesystem::remove(device(name + ".morvane.old"));
            if (i % 2 == 0) {
                write_file(device(name), content(i, "old"));
            }
        }
        const auto delay = std::chrono::milliseconds(duration.count() * point / (kPoints + 1));
        run_agent({}, delay);
        SCOPED_TRACE("killed after " + std::to_string(delay.count()) + " ms");
        expect_agent_files_whole(persist());

        ProcessResult resumed;
        for (int attempt = 0; attempt < 3; ++attempt) {
            resumed = run_agent();
            if (resumed.exit_code == 0) {
                break;
            }
        }
        ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "f" + std::to_string(i);
            EXPECT_EQ(read_file(device(name)), content(i, "new")) << name;
            EXPECT_FALSE(std::filesystem::exists(device(name + ".morvane.new"))) << name;
        }
        auto current = manifest::parse_manifest(read_file(persist("manifest.current")));
        ASSERT_TRUE(current);
        EXPECT_EQ(current->status, UpdateStatus::Pass);
        EXPECT_EQ(current->version, 1u);
        expect_agent_files_whole(persist());
    }
}

// A run killed in the middle of installing (the third entry's pre-install
// command kills the agent once), then the next run installs the same release
// again: from status Started (everything downloaded again) or, deferred, from
// PendingRestart (the first two staging files already used up). The
// originals of the first attempt survive both, so a failing manifest
// post-install command after the second attempt restores every plain file.
TEST_F(AgentCrashTest, SecondAttemptAfterAKillKeepsTheOriginals) {
    struct Case {
        const char* name;
        bool deferred;
        bool post_install_fails;
    };
    const Case cases[] = {
        {"re-run after Started", false, false},
        {"re-run after Started, then post-install fails", false, true},
        {"deferred install re-run", true, false},
        {"deferred install re-run, then post-install fails", true, true},
    };
    const std::string marker = dir_.file("killed-once");
    const std::string kill_once =
        script("kill_once.sh", "[ -e " + marker + " ] && exit 0\ntouch " + marker + "\nkill -KILL $PPID");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.file("data"));
        std::filesystem::remove_all(device());
        std::filesystem::create_directories(device());
        std::filesystem::remove(marker);
        std::vector<manifest::FileEntry> files = plant_release_files();
        files[2].pre_install = kill_once;
        auto info = release(1, files);
        if (c.post_install_fails) {
            info.post_install = script("fails.sh", "exit 3");
        }
        serve_manifest(info);

        if (c.deferred) {
            write_config(R"("stop_after_download":true)");
            ASSERT_EQ(run_agent().exit_code, 0);
            write_config();
        }
        const ProcessResult killed = run_agent();
        ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
        ASSERT_EQ(read_file(device("f0")), content(0, "new"));
        expect_agent_files_whole(persist());

        const ProcessResult second = run_agent();
        EXPECT_EQ(second.exit_code, c.post_install_fails ? 1 : 0) << second.err;
        for (int i = 0; i < kFiles; ++i) {
            const std::string name = "f" + std::to_string(i);
            if (!c.post_install_fails) {
                EXPECT_EQ(read_file(device(name)), content(i, "new")) << name;
            } else if (i % 2 == 0) {
                EXPECT_EQ(read_file(device(name)), content(i, "old")) << name;
            } else {
                EXPECT_FALSE(std::filesystem::exists(device(name))) << name;
            }
            EXPECT_FALSE(std::filesystem::exists(device(name + ".morvane.new"))) << name;
        }
        auto recorded = manifest::parse_manifest(
            read_file(persist(c.post_install_fails ? "manifest.tentative" : "manifest.current")));
        ASSERT_TRUE(recorded);
        EXPECT_EQ(recorded->status,
                  c.post_install_fails ? UpdateStatus::FailPostInstall : UpdateStatus::Pass);
        EXPECT_FALSE(std::filesystem::exists(persist("transaction.json")));
    }
}

}  // namespace
}  // namespace qor::test
