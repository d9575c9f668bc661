// The real agent on hostile ground: an unusable standard error, leftovers of
// an interrupted save, idle polls, hostile manifests and credentials that
// would inject headers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent_fixture.hpp"

namespace qor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Walks the whole tree below root, which must exist, because the iterator throws otherwise. The
// order of the result is unspecified.
std::vector<std::string> files_below(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            out.push_back(entry.path().string());
        }
    }
    return out;
}

TEST_F(AgentTest, AnUnusableStandardErrorCostsOnlyLogLines) {
    for (const StderrMode mode : {StderrMode::ClosedPipe, StderrMode::Closed}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Both passes serve version 1. Without this removal the second pass would find that
        // version already installed and would leave the old app.bin in place.
        std::filesystem::remove_all(persist());
        write_file(device("app.bin"), "old");
        const std::string content(200000, 'n');  // far more than a pipe buffer of log lines
        serve_manifest(release(1, {served_file("app.bin", device("app.bin"), content)}));
        stderr_mode_ = mode;

        const ProcessResult run = run_agent();

        EXPECT_EQ(run.signal, 0);
        EXPECT_EQ(run.exit_code, 0);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both 200000-byte strings.
        EXPECT_TRUE(read_file(device("app.bin")) == content);
        auto current = manifest::parse_manifest(read_file(persist("manifest.current")));
        ASSERT_TRUE(current) << current.error().report();
        EXPECT_EQ(current->status, UpdateStatus::Pass);
        // With standard error closed, a newly opened file can receive descriptor 2, and log lines
        // would then be written into it. The search for the log prefixes covers the whole
        // temporary directory, so the installed file, the manifests and the state are checked too.
        for (const std::string& path : files_below(dir_.path())) {
            const std::string text = read_file(path);
            EXPECT_THAT(text, Not(HasSubstr(".. "))) << path;
            EXPECT_THAT(text, Not(HasSubstr("!! "))) << path;
        }
    }
    const auto reports = server_.requests("/update_events");
    // The server outlives both passes, so this is a total: two reports from each of the two runs.
    EXPECT_EQ(reports.size(), 4u);
}

TEST_F(AgentTest, TemporaryFilesOfAnInterruptedSaveAreRemovedAtStart) {
    std::filesystem::create_directories(persist());
    // The names to be removed are a known file name, ".tmp" and exactly eight lowercase
    // hexadecimal digits.
    const std::vector<std::string> leftovers = {"state.json.tmp0123abcd", "manifest.current.tmpdeadbeef",
                                                "manifest.tentative.tmp00000000"};
    // Near misses that must survive: seven digits, nine digits, uppercase digits, an unknown base
    // name, a further suffix, and a name without the pattern.
    const std::vector<std::string> strangers = {"state.json.tmp0123abc",       "state.json.tmp0123abcde",
                                                "state.json.tmpABCDEF01",      "other.json.tmp01234567",
                                                "state.json.tmp0123abcd.keep", "notes.txt"};
    for (const auto& name : leftovers) {
        write_file(persist(name), R"({"device_token":"old secret"})");
    }
    for (const auto& name : strangers) {
        write_file(persist(name), "keep");
    }
    // No release is offered, so the cleanup has to happen without the help of an install.
    server_.reply("GET", "/manifest", Reply{204, ""});

    const ProcessResult run = run_agent();

    EXPECT_EQ(run.exit_code, 0) << run.err;
    for (const auto& name : leftovers) {
        EXPECT_FALSE(std::filesystem::exists(persist(name))) << name;
    }
    for (const auto& name : strangers) {
        EXPECT_EQ(read_file(persist(name)), "keep") << name;
    }
}

// The first run installs version 1 and leaves the three files behind; the second is offered the
// same manifest and must leave them untouched.
TEST_F(AgentTest, AnIdlePollRewritesNoStateFile) {
    serve_manifest(release(1, {served_file("app.bin", device("app.bin"), "v1")}));
    ASSERT_EQ(run_agent().exit_code, 0);
    const std::vector<std::string> names = {"manifest.current", "manifest.tentative", "state.json"};
    struct Seen {
        ino_t inode;
        timespec mtime;
    };
    // Inode and modification time together reveal both ways of rewriting: replacing a file by
    // rename changes its inode, while writing in place changes its time. Comparing the content
    // would miss a rewrite with identical bytes.
    const auto look = [&] {
        std::vector<Seen> out;
        for (const auto& name : names) {
            struct stat st{};
            EXPECT_EQ(::stat(persist(name).c_str(), &st), 0) << name;
            out.push_back({st.st_ino, st.st_mtim});
        }
        return out;
    };
    const std::vector<Seen> before = look();

    const ProcessResult idle = run_agent();

    EXPECT_EQ(idle.exit_code, 0) << idle.err;
    EXPECT_THAT(idle.err, HasSubstr("no new update to perform - identical version"));
    const std::vector<Seen> after = look();
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(after[i].inode, before[i].inode) << names[i];
        EXPECT_EQ(after[i].mtime.tv_sec, before[i].mtime.tv_sec) << names[i];
        EXPECT_EQ(after[i].mtime.tv_nsec, before[i].mtime.tv_nsec) << names[i];
    }
}

// Texts just under the reply limit whose parsed form would be many times
// their size.
std::string hostile_text(std::string_view open, std::string_view item, std::string_view close) {
    constexpr std::size_t kLimit = 10485760;
    std::string text(open);
    // Each item is counted with a comma, though the first has none, so the text stays at least one
    // byte below the limit. For "[", "0", "]" the count is 10485758 / 2 = 5242879, which gives
    // 10485759 bytes.
    const std::size_t count = (kLimit - open.size() - close.size()) / (item.size() + 1);
    text.reserve(kLimit);
    for (std::size_t i = 0; i < count; ++i) {
        text += i == 0 ? "" : ",";
        text += item;
    }
    return text + std::string(close);
}

std::string many_keys() {
    std::string text = "{";
    // The loop stops 760 bytes short of the limit, which leaves room for the last member and the
    // closing brace. The running number makes each key distinct, so a parser cannot merge them.
    for (std::size_t i = 0; text.size() < 10485000; ++i) {
        text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    }
    return text + "}";
}

#if defined(__SANITIZE_ADDRESS__)
// Shadow memory and red zones come on top of every allocation; the fault this
// catches is a growth to a hundred times the input.
constexpr long kPeakLimitKib = 3L * 64 * 1024;
#elif defined(__SANITIZE_THREAD__)
// ThreadSanitizer maps its shadow up front (about 130 MiB here, whatever the input).
constexpr long kPeakLimitKib = 4L * 64 * 1024;
#else
// In KiB, the unit of max_rss_kib: 64 MiB, a little over six times the largest reply.
constexpr long kPeakLimitKib = 64L * 1024;
#endif

TEST_F(AgentTest, HostileManifestsAreRefusedWithinBoundedMemory) {
    measure_peak_rss_ = true;
    const std::pair<std::string, std::string> cases[] = {
        {"zeros", hostile_text("[", "0", "]")},
        {"empty arrays", hostile_text("[", "[]", "]")},
        {"empty objects", hostile_text("[", "{}", "]")},
        {"many keys", many_keys()},
        {"nesting", std::string(5000000, '[') + std::string(5000000, ']')},
        // NOLINTNEXTLINE(bugprone-string-constructor): just under the 10 MiB cap on purpose
        {"huge string", "{\"comment\":\"" + std::string(10485000, 'x') + "\"}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // A text above the limit could be refused for its size alone, and the case would no longer
        // exercise the parser.
        ASSERT_LE(text.size(), 10485760u);
        server_.reply("GET", "/manifest", Reply{200, text, "application/json"});

        const ProcessResult run = run_agent();

        // A normal exit with code 1 is required, so a crash, such as a stack overflow on the five
        // million nested brackets, fails the test.
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.err, HasSubstr("invalid manifest format"));
        // A peak of zero would mean that nothing was measured, and the upper bound below would
        // then pass without proving anything.
        EXPECT_GT(run.max_rss_kib, 0);
        EXPECT_LT(run.max_rss_kib, kPeakLimitKib);
    }
}

// One place a credential can be read from, with the message expected when it holds a forbidden
// character. An empty identity or state means that the file is not written for that case.
struct CredentialCase {
    std::string name;
    std::string config;    // credential members of the configuration
    std::string identity;  // identity file text, when not empty
    std::string state;     // state.json text, when not empty
    std::string error;     // expected in the output
};

TEST_F(AgentTest, CredentialsThatWouldInjectHeadersAreRefusedWhereTheyAreRead) {
    const std::string state_prefix = R"({"nw_reqs":[],"device_id":"dev-1","device_token":)";
    const std::string state_suffix =
        R"(,"last_booted_part":"","device_certificate_pem":"c","device_private_key_pem":"k"})";
    const std::string pems = R"("device_certificate_pem":"c","device_private_key_pem":"k")";
    const CredentialCase cases[] = {
        {"config token", R"("device_id":"dev-1","device_token":"SECRET\r\nX-Evil: 1",)" + pems, "", "",
         "Error: can't parse configuration file\n\nCaused by:\n    device_token must not contain CR, LF or "
         "NUL\n"},
        {"config id", R"("device_id":"dev\n1","device_token":"t",)" + pems, "", "",
         "Error: can't parse configuration file\n\nCaused by:\n    device_id must not contain CR, LF or "
         "NUL\n"},
        {"identity token", R"("identity_path":")" + dir_.file("identity.json") + R"(","device_id":"d")",
         R"({"device_token":"SECRET\u0000more"})", "",
         "Error: unable to parse identity file\n\nCaused by:\n    device_token must not contain CR, LF or "
         "NUL\n"},
        {"state token", R"("device_enrollment_token":"e")", "",
         state_prefix + R"("SECRET\rX")" + state_suffix,
         "Error: invalid state file\n\nCaused by:\n    device_token must not contain CR, LF or NUL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(persist());
        // Written by hand because write_config would add a valid device_id and device_token, while
        // each case has to supply its own credentials.
        config_path_ = dir_.write("config.json", "{\"persistent_directory\":\"" + dir_.file("data") +
                                                     "\",\"name\":\"n\",\"public_keys\":[\"" + key_.entry +
                                                     "\"],\"single_check\":true," + c.config + "}");
        if (!c.identity.empty()) {
            dir_.write("identity.json", c.identity);
        }
        if (!c.state.empty()) {
            std::filesystem::create_directories(persist());
            write_file(persist("state.json"), c.state);
        }

        const ProcessResult run = run_agent();

        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.err, HasSubstr(c.error));
        // The message may name the field but must not repeat its value, as that would put the
        // token in the log.
        EXPECT_THAT(run.err, Not(HasSubstr("SECRET")));
    }
    // Checked once after the loop, this covers all four cases: each was refused before the agent
    // contacted the server.
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AgentTest, EnrolmentReplyWithAnInjectingTokenIsRefusedAndRetried) {
    // Without a device id and token, but with an enrolment token, the agent has to enrol first.
    // single_check is left out here, and the run is expected to keep retrying.
    config_path_ = dir_.write("config.json", "{\"persistent_directory\":\"" + dir_.file("data") +
                                                 "\",\"name\":\"n\",\"public_keys\":[\"" + key_.entry +
                                                 "\"],\"device_enrollment_token\":\"enrol\"}");
    server_.reply("POST", "/enroll", Reply{200, R"({"device_id":"d","device_token":"SECRET\r\nX-Evil: 1"})"});

    // The announced wait is 5 s, so the 2 s timeout ends the run during the first wait. Being
    // timed out is therefore the expected outcome and shows that the agent did not give up.
    const ProcessResult run = run_agent({}, std::chrono::milliseconds(2000));

    EXPECT_TRUE(run.timed_out);
    EXPECT_THAT(run.err,
                HasSubstr("!! can't reach server for device enrollment, will try again in 5s. Error: "
                          "invalid enrollment response: device_token must not contain CR, LF or NUL\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("SECRET")));
    // The refused token must be neither used nor kept: no identity request follows, and no state
    // file exists for a later start to read.
    EXPECT_TRUE(server_.requests("/identity").empty());
    EXPECT_FALSE(std::filesystem::exists(persist("state.json")));
}

}  // namespace
}  // namespace qor::test
