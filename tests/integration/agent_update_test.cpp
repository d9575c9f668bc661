// Whole update cycles of the real agent against the loopback device API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_fixture.hpp"
#include "core/base64.hpp"

namespace qor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The shell changes into zipsrc before packing, so entries are stored as conf/app.ini and
// readme.txt without the zipsrc prefix; the install test relies on this when it reads
// bundle/conf/app.ini. The archive goes one level up, outside the directory being packed, and its
// raw bytes are returned.
std::string make_zip(const TempDir& dir) {
    dir.write("zipsrc/conf/app.ini", "[app]\nlevel=3\n");
    dir.write("zipsrc/readme.txt", "hello");
    run_tool("sh", {"-c", "cd '" + dir.file("zipsrc") + "' && zip -q -r ../bundle.zip conf readme.txt"});
    return dir.read("bundle.zip");
}

TEST_F(AgentTest, InstallsPlainArchiveAndInlineFilesAndRecordsPass) {
    TempDir scratch;
    write_file(device("old.bin"), "old");
    const std::string zip = make_zip(scratch);
    manifest::FileEntry inline_entry = file_entry("inline", device("inline.txt"), "", "inline body");
    // The content travels base64-encoded inside the location itself, so the agent has nothing to
    // fetch for this entry.
    inline_entry.download_location = "inline://" + base64::encode("inline body");
    manifest::FileEntry archive = served_file("bundle.zip", device("bundle"), zip);
    // With this type the target path becomes a directory holding the unpacked entries, which is
    // why the checks below read files under bundle/ and not bundle itself.
    archive.file_type = "archive";
    auto info = release(1, {served_file("old.bin", device("old.bin"), "new content"), archive, inline_entry});
    // The served text is kept so the record the agent stores can be compared with what it was
    // sent.
    const std::string served = serve_manifest(info);

    const ProcessResult run = run_agent();

    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(device("old.bin")), "new content");
    EXPECT_EQ(read_file(device("bundle/conf/app.ini")), "[app]\nlevel=3\n");
    EXPECT_EQ(read_file(device("bundle/readme.txt")), "hello");
    EXPECT_EQ(read_file(device("inline.txt")), "inline body");
    // The replaced file is expected to stay beside the new one with the suffix .morvane.old, while
    // the staged .morvane.new copy must be gone once it has been moved into place.
    EXPECT_EQ(read_file(device("old.bin.morvane.old")), "old");
    EXPECT_FALSE(std::filesystem::exists(device("old.bin.morvane.new")));
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "success"}));

    // The expectation starts from the served text and changes just status and path. Both sides are
    // compared in serialized form, so an agent that altered or dropped another field on the way to
    // manifest.current would fail here.
    auto expected = manifest::parse_manifest(served);
    ASSERT_TRUE(expected);
    expected->status = UpdateStatus::Pass;
    expected->path = persist("manifest.current");
    EXPECT_EQ(read_file(persist("manifest.current")), *manifest::serialize_manifest(*expected));
    EXPECT_THAT(run.err, HasSubstr(".. signature verified with public key #0 type eddsa\n"));
    EXPECT_THAT(run.err, HasSubstr("~~ installed bundle.zip\n"));

    const auto manifest_requests = server_.requests("/manifest");
    ASSERT_EQ(manifest_requests.size(), 1u);
    // Nothing was installed before this run, so the agent names version 0 as its current manifest.
    EXPECT_EQ(manifest_requests[0].header("Morvane-Current-Manifest"), "0");
    EXPECT_EQ(manifest_requests[0].header("Authorization"), "Bearer tok-1");
    const auto reports = server_.requests("/update_events");
    ASSERT_EQ(reports.size(), 2u);
    // When success is reported, release 1 is already the current manifest, so the original and the
    // update fields both name it. Index 1 is the second report, after the one for "started".
    EXPECT_EQ(reports[1].body,
              "event=success&original_version=1&update_version=1&original_id=release-1&update_id=release-1");
}

TEST_F(AgentTest, FailingFileRevertsEarlierFilesAndRecordsFailInstall) {
    write_file(device("a.txt"), "old a");
    manifest::FileEntry second = served_file("b.txt", device("b.txt"), "new b");
    // The non-zero exit stops b.txt before it is put in place. a.txt comes first in the release
    // and is already installed by then, so the test covers undoing finished work and not just
    // skipping the failed entry.
    second.pre_install = script("fail.sh", "echo nope; exit 3");
    serve_manifest(release(2, {served_file("a.txt", device("a.txt"), "new a"), second}));

    const ProcessResult run = run_agent();

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(device("a.txt")), "old a");
    EXPECT_FALSE(std::filesystem::exists(device("b.txt")));
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "failed_install"}));
    EXPECT_THAT(
        run.err,
        HasSubstr("!! FailPreInstall\nerror installing file b.txt, attempt to revert all installed files\n"));
    EXPECT_THAT(run.err,
                HasSubstr("!! error performing update: Failed to install manifest files: FailInstall\n"));
}

TEST_F(AgentTest, FailingPostInstallRevertsEveryFile) {
    write_file(device("a.txt"), "old a");
    auto info = release(
        3, {served_file("a.txt", device("a.txt"), "new a"), served_file("b.txt", device("b.txt"), "new b")});
    // This command belongs to the release, not to one file, and runs once both files are in place.
    // Its failure must therefore undo both: a.txt gets its old content back, and b.txt, which did
    // not exist before, is removed.
    info.post_install = script("post.sh", "exit 1");
    serve_manifest(info);

    const ProcessResult run = run_agent();

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(read_file(device("a.txt")), "old a");
    EXPECT_FALSE(std::filesystem::exists(device("b.txt")));
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "failed_post"}));
    EXPECT_THAT(run.err, HasSubstr("!! Post_install script err, reverting\n"));
    EXPECT_THAT(run.err, HasSubstr("Failed to install manifest files: FailPostInstall"));
}

TEST_F(AgentTest, FailedDownloadIsRetriedByTheNextCycle) {
    manifest::FileEntry entry = served_file("a.txt", device("a.txt"), "right");
    // The entry was built for the content "right", so replacing the server's reply afterwards
    // leaves the manifest valid and makes just the downloaded bytes mismatch its hash.
    server_.reply("GET", "/files/a.txt", Reply{200, "wrong"});
    serve_manifest(release(4, {entry}));

    const ProcessResult first = run_agent();
    EXPECT_EQ(first.exit_code, 1);
    EXPECT_THAT(first.err, HasSubstr("Failed to install manifest files: FailDownload"));
    EXPECT_THAT(first.err, HasSubstr("invalid file hash"));

    // The manifest is unchanged and only the file's reply is corrected. A failed download must not
    // mark the version as tried, unlike the failing pre_install command in
    // FailedReleaseIsNotTriedAgain, so the second run records a second "started".
    server_.reply("GET", "/files/a.txt", Reply{200, "right"});
    const ProcessResult second = run_agent();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file(device("a.txt")), "right");
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "failed_download", "started", "success"}));
}

TEST_F(AgentTest, FailedReleaseIsNotTriedAgain) {
    auto info = release(5, {served_file("a.txt", device("a.txt"), "x")});
    info.pre_install = script("pre.sh", "exit 2");
    serve_manifest(info);

    EXPECT_EQ(run_agent().exit_code, 1);
    const ProcessResult again = run_agent();
    // Skipping a version that already failed counts as a normal cycle: the exit code is 0 and no
    // further event is recorded, so the list below still holds just the two from the first run.
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_THAT(again.err, HasSubstr("!! no new update to perform - version already tried and failed 5\n"));
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "failed_pre"}));
    // A failed pre_install command must leave no staged download behind.
    EXPECT_FALSE(std::filesystem::exists(device("a.txt.morvane.new")));
}

TEST_F(AgentTest, CycleOutcomesWithoutInstallation) {
    // No new manifest.
    server_.reply("GET", "/manifest", Reply{204, ""});
    // The three cycles in this test share one persistent directory and one server, so events and
    // request counts add up. This one records no event, which is why the list at the end begins
    // with "blocked_invalid".
    ProcessResult run = run_agent();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.err, HasSubstr("~~ No update available\n"));
    EXPECT_THAT(run.err, Not(HasSubstr("next check in")));

    // A manifest that does not verify.
    auto bad = release(6, {});
    // The text is valid base64 but no signature, and the manifest is serialized and served
    // directly, so it reaches the agent with exactly this value.
    bad.signature = base64::encode("not a signature");
    server_.reply("GET", "/manifest", Reply{200, *manifest::serialize_manifest(bad)});
    run = run_agent();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err,
                HasSubstr("!! error performing update: can't fetch latest manifest - check network "
                          "connectivity, or if device_enrollment_token is correct -- invalid signature "
                          "- could not verify with public keys provided\n"));

    // Inhibited, whatever the marker is.
    std::filesystem::create_directories(persist("MORVANE_INHIBIT_UPDATE"));
    // The marker here is a directory, so its mere existence has to be enough. The agent must stop
    // before the fetch: the request count below stays at 2, one for each of the earlier cycles.
    run = run_agent();
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_THAT(run.err, HasSubstr("~~ Update is inhibited\n"));
    EXPECT_EQ(events(), (std::vector<std::string>{"blocked_invalid", "inhibited"}));
    EXPECT_EQ(server_.requests("/manifest").size(), 2u);
}

TEST_F(AgentTest, RootfsWithoutBootloaderIsRefused) {
    auto info = release(7, {});
    // The rootfs entry is well formed, so the refusal comes from the absent bootloader setting. It
    // happens before installation begins, hence a single "failed" event with no "started" ahead of
    // it.
    info.rootfs = manifest::RootfsEntry{"rootfs", server_.url("files/rootfs"), sha256_hex("img"), {}, {}};
    serve_manifest(info);

    const ProcessResult run = run_agent();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err,
                HasSubstr("!! error refusing manifest install, rootfs specified, but no bootloader set to "
                          "handle it\n"));
    EXPECT_THAT(run.err, HasSubstr("Failed to install manifest files: FailUnknown"));
    EXPECT_EQ(events(), (std::vector<std::string>{"failed"}));
}

TEST_F(AgentTest, DowngradeRefusedWithAntiRollback) {
    serve_manifest(release(9, {served_file("a.txt", device("a.txt"), "v9")}));
    ASSERT_EQ(run_agent().exit_code, 0);
    // Version 9 is installed first, under the default configuration, and the option is switched on
    // only afterwards. The second run then compares the offered 8 with the recorded 9 and refuses
    // before starting, so no second "started" appears.
    write_config(R"("anti_rollback_enable":true)");
    serve_manifest(release(8, {served_file("a.txt", device("a.txt"), "v8")}));

    const ProcessResult run = run_agent();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("error performing update: invalid release - downgrades not allowed"));
    EXPECT_EQ(read_file(device("a.txt")), "v9");
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "success", "blocked_downgrade"}));
}

TEST_F(AgentTest, StopAfterDownloadDefersInstallationToTheNextStart) {
    write_config(R"("stop_after_download":true)");
    serve_manifest(release(10, {served_file("a.txt", device("a.txt"), "ten")}));

    // The first run downloads and then ends with exit code 0. The content waits in
    // a.txt.morvane.new, and manifest.tentative with the status PendingRestart is what tells the
    // next start that there is work left.
    const ProcessResult first = run_agent();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_FALSE(std::filesystem::exists(device("a.txt")));
    EXPECT_EQ(read_file(device("a.txt.morvane.new")), "ten");
    auto tentative = manifest::parse_manifest(read_file(persist("manifest.tentative")));
    ASSERT_TRUE(tentative);
    EXPECT_EQ(tentative->status, UpdateStatus::PendingRestart);

    // Rewriting the configuration without the option lets the second start go on to install.
    write_config();
    // A fetch would now fail, so exit code 0 shows that the second start finishes from the
    // tentative manifest alone. The request count of 1 below comes from the first run.
    server_.reply("GET", "/manifest", Reply{500, ""});
    const ProcessResult second = run_agent();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file(device("a.txt")), "ten");
    EXPECT_EQ(server_.requests("/manifest").size(), 1u);
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "pending_restart", "success"}));
}

TEST_F(AgentTest, PendingRebootIsFinishedAtTheNextStart) {
    auto info = release(11, {served_file("a.txt", device("a.txt"), "eleven")});
    // A post_reboot command makes the release need a reboot before it can count as passed. The
    // files are installed in the first run, but the outcome stays at "pending_reboot" until the
    // next start has run the command.
    info.post_reboot = script("post_reboot.sh", "exit 0");
    serve_manifest(info);

    const ProcessResult first = run_agent();
    EXPECT_EQ(first.exit_code, 0) << first.err;
    // No reboot takes place on this platform; the agent logs this line and still exits with 0.
    // Starting the process again stands for the reboot in this test.
    EXPECT_THAT(first.err, HasSubstr("!! not implemented: No image update support on linux\n"));
    EXPECT_EQ(read_file(device("a.txt")), "eleven");

    // The second start gets no new manifest, so the events it adds come from finishing release 11.
    server_.reply("GET", "/manifest", Reply{204, ""});
    const ProcessResult second = run_agent();
    EXPECT_EQ(second.exit_code, 0) << second.err;
    auto current = manifest::parse_manifest(read_file(persist("manifest.current")));
    ASSERT_TRUE(current);
    EXPECT_EQ(current->status, UpdateStatus::Pass);
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "pending_reboot", "success"}));

    // Finished once: a third start does not run the command or report again.
    const ProcessResult third = run_agent();
    EXPECT_EQ(third.exit_code, 0);
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(AgentTest, FailingPostRebootCommandRevertsTheUpdate) {
    write_file(device("a.txt"), "before");
    auto info = release(12, {served_file("a.txt", device("a.txt"), "after")});
    info.post_reboot = script("post_reboot.sh", "exit 4");
    serve_manifest(info);
    ASSERT_EQ(run_agent().exit_code, 0);
    // The new content has to be in place before the second start; otherwise reading "before" at
    // the end would not prove that anything was reverted.
    ASSERT_EQ(read_file(device("a.txt")), "after");

    server_.reply("GET", "/manifest", Reply{204, ""});
    const ProcessResult second = run_agent();
    // Reverting does not make the process fail: the exit code stays 0, and the outcome shows in
    // the "failed_boot" event and the log.
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(read_file(device("a.txt")), "before");
    EXPECT_THAT(second.err, HasSubstr("!! Update failed. Reverting to previous manifest\n"));
    EXPECT_THAT(second.err, HasSubstr(".. err Err(failed post_reboot script\n\nCaused by:\n    script: "));
    EXPECT_EQ(events(), (std::vector<std::string>{"started", "pending_reboot", "failed_boot"}));
}

TEST_F(AgentTest, PollingAgentRunsCyclesAtTheInterval) {
    write_config(R"("polling_interval_s":"0")", false);
    server_.reply("GET", "/manifest", Reply{204, ""});

    // A polling agent does not exit by itself, so running into the time limit is the expected
    // result. With an interval of 0 s, at least two cycles must fit into the 4 s.
    const ProcessResult run = run_agent({}, std::chrono::milliseconds(4000));
    EXPECT_TRUE(run.timed_out);
    EXPECT_GE(server_.requests("/manifest").size(), 2u);
    EXPECT_THAT(run.err, HasSubstr("~~ next check in 0s\n"));
}

TEST_F(AgentTest, InstallSubcommandTakesTheManifestFromAFile) {
    auto info = release(13, {served_file("a.txt", device("a.txt"), "local")});
    // The manifest is signed and written to disk without being offered by the server. The agent
    // gets a relative path, which the log line below must repeat as given, and must not ask the
    // device API for a manifest.
    dir_.write("release.json", sign(info));

    const ProcessResult run = run_agent({"install", "release.json"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(read_file(device("a.txt")), "local");
    EXPECT_THAT(run.err, HasSubstr(".. Using manifest at path release.json\n"));
    EXPECT_TRUE(server_.requests("/manifest").empty());
}

// A device API that sends a small reply a byte at a time never goes quiet
// for `network_timeout`, yet the exchange ends: its whole deadline follows
// from the length the reply states.
TEST_F(AgentTest, ATrickledReplyEndsAtItsDeadline) {
    write_config(R"("network_timeout":"1")");
    server_.on("GET", "/manifest", [](const httplib::Request&, httplib::Response& res) {
        constexpr std::size_t kLength = 4000;
        // The provider is given the full length up front, so the reply states 4000 bytes although
        // they arrive one at a time.
        res.set_content_provider(kLength, "application/json",
                                 [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     std::this_thread::sleep_for(100ms);
                                     // Each call sends one byte. A failed write returns false and
                                     // ends the provider, so the server does not go on trickling
                                     // after the agent has hung up.
                                     return offset < kLength && sink.write(" ", 1);
                                 });
    });

    const auto start = std::chrono::steady_clock::now();
    // The process limit lies well above the 30 s bound checked below, so an agent that ends too
    // late is measured instead of being cut off at the bound. The deadline itself works out to
    // about 3 s: 2 × 1 s plus 4000 / 4096 s.
    const ProcessResult run = run_agent({}, 60s);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("error performing update"));
    // 2 × network_timeout + 4000 bytes at 4096 bytes/s, and start-up; the
    // trickle alone would take 400 s.
    EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace qor::test
