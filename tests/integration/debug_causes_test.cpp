// At debug level a refused update names its cause, while the error and
// warn lines stay as they are.
#include <gtest/gtest.h>

#include <functional>

#include "agent_fixture.hpp"
#include "support/https_server.hpp"

namespace qor::test {
namespace {

class DebugCauses : public AgentTest {
protected:
    // Points the agent at the given device API through the environment, so a test can choose a
    // live server or a dead address for each run.
    ProcessResult run_debug(const std::string& backend) const {
        ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = backend;
        options.cwd = dir_.path();
        return run_qor({"--config", config_path_, "--log-level", "debug"}, options);
    }
};

TEST_F(DebugCauses, RefusedUpdateNamesItsCause) {
    // The server is destroyed when the lambda returns, which leaves a URL whose port nobody
    // listens on. A connection there is refused at once instead of timing out.
    const std::string closed_port = [] {
        TestServer gone;
        return gone.base_url();
    }();
    // The entry carries the hash of "right". The last row serves "wrong", which has the same
    // length, so the hash is what differs.
    const manifest::FileEntry entry = served_file("a.txt", device("a.txt"), "right");
    const std::string right_hash = entry.hash;

    struct Case {
        const char* what;
        std::function<void()> setup;
        std::string backend;
        std::vector<std::string> debug_lines;
    };
    // Rows share one server and one configuration file and run in order. The local manifest row
    // rewrites the configuration, so the row after it has to restore it.
    const Case cases[] = {
        {"device token refused",
         [&] { server_.reply("GET", "/manifest", Reply{401, ""}); },
         server_.base_url(),
         {".. manifest from the device API refused: error fetching latest manifest from morvane",
          server_.url("manifest") + ": status code 401"}},
        {"device API down", [] {}, closed_port, {"Caused by:", "Couldn't connect to server"}},
        {"malformed manifest",
         [&] { server_.reply("GET", "/manifest", Reply{200, R"({"id":"x","ts":"t","version":1})"}); },
         server_.base_url(),
         {"invalid manifest format", "missing field `name` at line 1 column"}},
        {"missing local manifest",
         [&] { write_config("\"manifest_url\":\"" + dir_.file("nowhere.json") + "\""); },
         server_.base_url(),
         {".. manifest from " + dir_.file("nowhere.json") + " refused: No such file or directory"}},
        {"wrong hash",
         [&] {
             // Without arguments this drops the manifest_url set by the previous row, so that the
             // manifest comes from the server again.
             write_config();
             server_.reply("GET", "/files/a.txt", Reply{200, "wrong"});
             serve_manifest(release(3, {entry}));
         },
         server_.base_url(),
         {".. a.txt: expected hash " + right_hash + ", got " + sha256_hex("wrong")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.setup();
        const ProcessResult r = run_debug(c.backend);
        // Every cause ends in status 1; the debug lines are what tells them apart.
        EXPECT_EQ(r.exit_code, 1) << r.err;
        for (const std::string& line : c.debug_lines) {
            EXPECT_NE(r.err.find(line), std::string::npos) << "missing: " << line << "\n" << r.err;
        }
    }
}

}  // namespace
}  // namespace qor::test
