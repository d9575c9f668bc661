// Power-cut safety: the agent is killed with SIGKILL at many points of a
// multi-file update, then started again until it finishes. The device must
// end with the new release complete, and the agent's own files must never
// be left truncated.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_fixture.hpp"
#include "config/persist.hpp"

namespace qor::test {
namespace {

constexpr int kFiles = 4;

std::string content(int i, const std::string& release) {
    return std::string(1024 * 1024 + static_cast<std::size_t>(i), static_cast<char>('a' + i)) + release;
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

class AgentCrashTest : public AgentTest {};

TEST_F(AgentCrashTest, KilledAnywhereTheNextRunsFinishTheRelease) {
    std::vector<manifest::FileEntry> files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string name = "f" + std::to_string(i);
        if (i % 2 == 0) {
            write_file(device(name), content(i, "old"));
        }
        files.push_back(served_file(name, device(name), content(i, "new")));
    }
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

}  // namespace
}  // namespace qor::test
