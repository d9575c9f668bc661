// The README's "Installing from local files only" commands, run as written
// with this build's binaries: a one-shot install with no device API.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

// The ```sh blocks of one "## " section of README.md, joined.
std::string readme_commands(const std::string& section) {
    const std::string readme = test::read_file(std::string(QOR_SOURCE_DIR) + "/README.md");
    const auto start = readme.find("\n## " + section + "\n");
    EXPECT_NE(start, std::string::npos) << "no section " << section;
    const auto end = readme.find("\n## ", start + 1);
    const std::string text = readme.substr(start, end - start);
    std::string commands;
    for (auto open = text.find("```sh\n"); open != std::string::npos; open = text.find("```sh\n", open)) {
        open += 6;
        const auto close = text.find("\n```", open);
        commands += text.substr(open, close - open) + "\n";
    }
    return commands;
}

TEST(ReadmeLocalInstall, OneShotInstallWithoutDeviceApi) {
    const std::string commands = readme_commands("Installing from local files only");
    ASSERT_FALSE(commands.empty());
    test::TempDir home;
    test::ProcessOptions options;
    options.cwd = home.path();
    options.env["HOME"] = home.path();
    options.env["PATH"] = std::filesystem::path(QOR_BINARY).parent_path().string() + ":" +
                          std::filesystem::path(QOR_MANIFEST_TOOL).parent_path().string() + ":" +
                          std::getenv("PATH");
    // No device API may be reached: the variable points at a closed port.
    options.env["MORVANE_BACKEND_DEVICE"] = "https://127.0.0.1:9/";
    options.timeout = std::chrono::seconds(60);

    const auto r = test::run_process("/bin/bash", {"-euo", "pipefail", "-c", commands}, options);
    ASSERT_FALSE(r.timed_out) << "the install did not return\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("configuration OK\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hello from a local release\n"), std::string::npos) << r.out;
    EXPECT_NE(test::read_file(home.file("qor-local/agent/morvane-persist/manifest.current"))
                  .find(R"("status":"Pass")"),
              std::string::npos);

    // Running it again is a no-op that still returns at once.
    const auto again = test::run_process(
        "/bin/bash", {"-c", "cd ~/qor-local && qor --config config.json install release.signed.json"},
        options);
    EXPECT_EQ(again.exit_code, 0) << again.err;
}

}  // namespace
}  // namespace qor
