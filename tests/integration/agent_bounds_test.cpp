// The real agent against what is large but valid: large releases install in
// bounded memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "agent_fixture.hpp"
#include "core/base64.hpp"

namespace qor::test {
namespace {

using namespace std::chrono_literals;

manifest::FileEntry inline_entry(const std::string& name, const std::string& install_location,
                                 const std::string& content) {
    return file_entry(name, install_location, "inline://" + base64::encode(content), content);
}

std::string random_bytes(std::size_t size) {
    std::mt19937_64 gen(7);
    std::string out(size, '\0');
    for (char& c : out) {
        c = static_cast<char>(gen());
    }
    return out;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's own maps and shadow memory come on top (its quarantine of
// freed blocks is turned off for the run).
constexpr long kBaseKib = 192L * 1024;
constexpr double kShadowFactor = 1.5;
#else
// What the agent takes for a small release.
constexpr long kBaseKib = 16L * 1024;
constexpr double kShadowFactor = 1.0;
#endif

// A fixture name of its own, so the test is easy to pick out or leave out:
// it takes minutes in a sanitized build.
class LargeReleaseTest : public AgentTest {};

// Valid releases near the size cap: 15 000 small files (3.3 MiB of manifest)
// and one file of 7 MiB given inline (a 9.3 MiB manifest).
TEST_F(LargeReleaseTest, ValidReleasesInstallInBoundedMemory) {
    struct Case {
        std::string name;
        std::vector<manifest::FileEntry> files;
        double manifest_copies;  // peak memory beyond the base, in manifest sizes
    };
    // Inline content goes into existing directories only.
    std::filesystem::create_directories(device("many"));
    std::vector<manifest::FileEntry> many;
    for (int i = 0; i < 15000; ++i) {
        const std::string name = "f" + std::to_string(i);
        many.push_back(inline_entry(name, device("many/" + name), "content " + std::to_string(i)));
    }
    const std::string big = random_bytes(std::size_t{7} * 1024 * 1024);
    const Case cases[] = {
        // Small entries cost more than their text: records for each file.
        {"15000 entries", std::move(many), 14},
        // The release, its saved form and the transaction record's copy.
        {"7 MiB inline", {inline_entry("big.bin", device("big.bin"), big)}, 3},
    };
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS",
             (std::string(sanitizer != nullptr ? sanitizer : "") + ":quarantine_size_mb=0").c_str(), 1);
    std::uint32_t version = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = serve_manifest(release(version++, c.files));
        measure_peak_rss_ = true;

        const ProcessResult run = run_agent({}, 240s);

        EXPECT_EQ(run.exit_code, 0) << run.err.substr(run.err.size() > 3000 ? run.err.size() - 3000 : 0);
        auto current = manifest::parse_manifest(read_file(persist("manifest.current")));
        ASSERT_TRUE(current) << current.error().report();
        EXPECT_EQ(current->status, UpdateStatus::Pass);
        EXPECT_EQ(read_file(c.files.back().install_location).size(), c.files.size() == 1 ? big.size() : 13u);
        const auto limit_kib = kBaseKib + static_cast<long>(kShadowFactor * c.manifest_copies *
                                                            static_cast<double>(text.size()) / 1024);
        EXPECT_GT(run.max_rss_kib, 0);
        EXPECT_LT(run.max_rss_kib, limit_kib) << text.size() << " bytes of manifest";
    }
}

}  // namespace
}  // namespace qor::test
