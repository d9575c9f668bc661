// A release whose files a mainstream web server serves (nginx, Apache httpd),
// installed by the real agent: an empty file, a one-byte file, a file of three
// ranges and a zstd file, all over the one connection the server keeps alive.
#include <gtest/gtest.h>

#include "agent_fixture.hpp"
#include "support/noise.hpp"
#include "support/web_server.hpp"

namespace qor::test {
namespace {

class WebServerReleaseTest : public AgentTest, public ::testing::WithParamInterface<WebServerKind> {};

TEST_P(WebServerReleaseTest, EmptyOneByteMultiRangeAndZstdFilesInstall) {
    WebServer files(GetParam());
    const std::string big = noise(11'000'000, 9);
    const std::string text(3'000'000, 'q');
    const std::string source = dir_.write("text", text);
    run_tool("zstd", {"-q", "-f", source, "-o", source + ".zst"});
    const std::string compressed = read_file(source + ".zst");
    files.put("empty", "");
    files.put("one", "1");
    files.put("big.bin", big);
    files.put("text.zst", compressed);
    serve_manifest(release(1, {file_entry("empty", device("empty"), files.url("empty"), ""),
                               file_entry("one", device("one"), files.url("one"), "1"),
                               file_entry("big.bin", device("big.bin"), files.url("big.bin"), big),
                               file_entry("text", device("text"), files.url("text.zst"), compressed)}));

    const ProcessResult run = run_agent();

    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(device("empty")), "");
    EXPECT_EQ(read_file(device("one")), "1");
    EXPECT_TRUE(read_file(device("big.bin")) == big);
    EXPECT_TRUE(read_file(device("text")) == text);
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "success"}));
    // Apache's HEAD reply for an empty file has no "Content-Length": the size
    // comes from the first byte.
    const std::vector<std::string> empty = GetParam() == WebServerKind::Apache
                                               ? std::vector<std::string>{"HEAD -", "GET bytes=0-0"}
                                               : std::vector<std::string>{"HEAD -"};
    EXPECT_EQ(files.requests("/empty"), empty);
    EXPECT_EQ(files.requests("/one"), (std::vector<std::string>{"HEAD -", "GET bytes=0-5242880"}));
    EXPECT_EQ(files.requests("/big.bin"),
              (std::vector<std::string>{"HEAD -", "GET bytes=0-4", "GET bytes=0-5242880",
                                        "GET bytes=5242881-10485761", "GET bytes=10485762-15728642"}));
    EXPECT_EQ(files.requests("/text.zst"),
              (std::vector<std::string>{"HEAD -", "GET bytes=0-4", "GET bytes=0-5242880"}));
    EXPECT_EQ(files.connections(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Servers, WebServerReleaseTest,
                         ::testing::Values(WebServerKind::Nginx, WebServerKind::Apache),
                         [](const auto& info) { return to_string(info.param); });

}  // namespace
}  // namespace qor::test
