// Root-file-system (A/B) updates of the real agent, with regular files as
// parts, a script that says which part runs, a U-Boot environment in a file
// and a restart command that only records. A restart of the device is played
// by changing the running part and the boot id the transaction record keeps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "agent_fixture.hpp"
#include "support/noise.hpp"
#include "support/ranged_file.hpp"

namespace qor::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Used by the kill test alone, where the image is three of these plus 1000 bytes, 15729643 in all.
// That is far more than kPartSize, so the test first enlarges part b.
constexpr std::uint64_t kRange = 5242881;
// Every image that should install in the tests using this size must fit in it. The oversize case
// expects 1048576 spelled out in the log, so a change here has to be made there too.
constexpr std::size_t kPartSize = 1 << 20;

// The device's state lives in plain files under dir_: "running" says which part is up, and the
// scripts append to "switches", "confirms" and "reboots". A test sets the state with configure()
// and serve_manifest(), runs the agent, reads the logs back with lines(), and calls restart_on()
// before the next run to play a restart.
class AgentRootfsTest : public AgentTest {
protected:
    // Each part is filled with its own letter, so a test can see whether the agent touched it. The
    // which script prints "running" at each call, so rewriting that file moves the device to
    // another part without a new script.
    AgentRootfsTest() {
        write_file(dir_.file("part-a"), std::string(kPartSize, 'A'));
        write_file(dir_.file("part-b"), std::string(kPartSize, 'B'));
        write_file(dir_.file("running"), "a\n");
        which_ = script("which.sh", "cat " + dir_.file("running"));
        reboot_ = script("reboot.sh", "echo reboot >> " + dir_.file("reboots"));
        // The two variables are expanded when the agent runs the script, not here. Each call
        // appends one line, such as "b" and the path of part-b, so the log shows how often and in
        // which order parts were switched.
        switch_ =
            script("switch.sh", "echo \"$QOR_NEXT_PART $QOR_NEXT_PART_DEVICE\" >> " + dir_.file("switches"));
        confirm_ = script("confirm.sh", "echo \"$QOR_PART\" >> " + dir_.file("confirms"));
        make_uboot_env();
    }

    // The config line gives the file, offset 0x0 and size 0x4000, which must match the zero bytes
    // written above it. A zeroed file holds no valid environment, so fw_setenv starts from the
    // defaults file and then applies env-set. Calling this again returns the environment to the
    // same start.
    void make_uboot_env() const {
        write_file(dir_.file("env.bin"), std::string(0x4000, '\0'));
        write_file(dir_.file("fw_env.config"), dir_.file("env.bin") + " 0x0 0x4000\n");
        write_file(dir_.file("env-defaults"), "bootlimit=3\nupgrade_available=0\nbootcount=0\n");
        // Overrides the default of 0. The later check that bootcount is 0 can then pass only if
        // the agent has reset it.
        write_file(dir_.file("env-set"), "bootcount=1\n");
        run_tool("fw_setenv", {"-c", dir_.file("fw_env.config"), "-f", dir_.file("env-defaults"), "-s",
                               dir_.file("env-set")});
    }
    // The newline fw_printenv ends its output with is kept, so expected values read "1\n" and not
    // "1".
    std::string env(const std::string& name) const {
        return run_tool("fw_printenv", {"-c", dir_.file("fw_env.config"), "-n", name});
    }

    // Builds the members of a JSON object without the braces. `extra` is appended as it is, so it
    // must be empty or begin with a comma.
    void configure(const std::string& bootloader, const std::string& extra = "") {
        std::string keys = R"("bootloader":")" + bootloader + R"(","part_a":")" + dir_.file("part-a") +
                           R"(","part_b":")" + dir_.file("part-b") + R"(","determine_boot_part_script":")" +
                           which_ + R"(","reboot_command":")" + reboot_ + R"(","fw_env_config":")" +
                           dir_.file("fw_env.config") + R"(")";
        if (bootloader == "custom") {
            keys += R"(,"switch_part_command":")" + switch_ + R"(")";
        }
        write_config(keys + extra);
    }

    // A release of one file and an image read from a local file.
    manifest::ManifestInfo image_release(std::uint32_t version, const std::string& image,
                                         const std::string& hash_of = "") {
        // The version is part of the name, so images of different versions don't overwrite each
        // other.
        const std::string path = dir_.write("rootfs-" + std::to_string(version) + ".img", image);
        manifest::RootfsEntry rootfs;
        rootfs.name = "rootfs";
        rootfs.download_location = path;
        // Passing other bytes in `hash_of` gives the manifest a well-formed hash that the image
        // can't match. Left empty, the image's own hash is used.
        rootfs.hash = sha256_hex(hash_of.empty() ? image : hash_of);
        auto info = release(version, {served_file("app.txt", device("app.txt"), "new app")});
        info.rootfs = rootfs;
        return info;
    }

    // The device restarts and comes up on `part`.
    void restart_on(const std::string& part) const {
        // Needs a transaction record from an earlier run. Only the text between the quotes after
        // "boot_id":" is replaced, and the rest of the record stays as the agent wrote it.
        write_file(dir_.file("running"), part + "\n");
        const std::string path = persist("transaction.json");
        std::string record = read_file(path);
        const std::string key = R"("boot_id":")";
        const auto at = record.find(key);
        // A failed ASSERT leaves only this helper. The calling test goes on, with the running part
        // already changed but the record not.
        ASSERT_NE(at, std::string::npos) << record;
        const auto end = record.find('"', at + key.size());
        record.replace(at + key.size(), end - at - key.size(), "an-earlier-boot");
        write_file(path, record);
    }

    // A missing file reads as empty, so a script that never ran can be checked by comparing with
    // "".
    std::string lines(const std::string& name) const {
        return std::filesystem::exists(dir_.file(name)) ? read_file(dir_.file(name)) : "";
    }
    // A part is larger than the image written to it, so only its first `size` bytes are compared.
    std::string part(const std::string& name, std::size_t size) const {
        return read_file(dir_.file(name)).substr(0, size);
    }
    // Gives nullopt both for a manifest that doesn't parse and for one without a status. Neither
    // equals any expected status, so such a check fails.
    std::optional<UpdateStatus> status_of(const std::string& file) const {
        auto info = manifest::parse_manifest(read_file(persist(file)));
        return info ? info->status : std::nullopt;
    }

    std::string which_;
    std::string reboot_;
    std::string switch_;
    // configure() doesn't put this one in the config. A test that wants it passes
    // confirm_part_command in `extra`.
    std::string confirm_;
};

TEST_F(AgentRootfsTest, EachModeWritesTheOtherPartSwitchesRestartsAndConfirmsAfterTheRestart) {
    struct Case {
        std::string mode;
        std::function<void()> check_switched;
        std::function<void()> check_confirmed;
    };
    const Case cases[] = {
        {"custom", [&] { EXPECT_EQ(lines("switches"), "b " + dir_.file("part-b") + "\n"); },
         [&] { EXPECT_EQ(lines("confirms"), "b\n"); }},
        {"MorvaneUboot",
         [&] {
             // The length 12 is given because the text holds a zero byte, at which a plain literal
             // would end. Against the data seeded before the run, just the byte before that zero
             // differs: 0x0a has become 0x0b.
             EXPECT_EQ(read_file(dir_.file("data/morvaneboot.data")), std::string("head..\x0b\x00tail", 12));
             EXPECT_EQ(env("upgrade_available"), "1\n");
             EXPECT_EQ(env("bootcount"), "0\n");
         },
         [&] { EXPECT_EQ(env("upgrade_available"), "0\n"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        // Both modes install version 1, so the state of the first must be gone before the second.
        // The directory is made again below because the boot data file has to be there before the
        // agent starts.
        std::filesystem::remove_all(dir_.file("data"));
        for (const char* f : {"switches", "confirms", "reboots"}) {
            std::filesystem::remove(dir_.file(f));
        }
        write_file(dir_.file("running"), "a\n");
        write_file(device("app.txt"), "old app");
        std::filesystem::create_directories(dir_.file("data"));
        write_file(dir_.file("data/morvaneboot.data"), std::string("head..\x0a\x00tail", 12));
        make_uboot_env();
        configure(c.mode, c.mode == "custom" ? R"(,"confirm_part_command":")" + confirm_ + R"(")" : "");
        const std::string image = noise(300000, 7);
        auto info = image_release(1, image);
        info.post_reboot = script("post-reboot.sh", "exit 0");
        serve_manifest(info);
        // Events pile up over both cases. The count taken here lets the check below compare only
        // those of this run.
        const std::size_t reported = events().size();

        const ProcessResult installed = run_agent();
        ASSERT_EQ(installed.exit_code, 0) << installed.err;
        EXPECT_EQ(part("part-b", image.size()), image);
        EXPECT_EQ(part("part-a", 10), std::string(10, 'A'));
        EXPECT_EQ(read_file(device("app.txt")), "new app");
        c.check_switched();
        EXPECT_EQ(lines("reboots"), "reboot\n");
        EXPECT_EQ(status_of("manifest.tentative"), UpdateStatus::PendingReboot);
        const std::vector<std::string> all = events();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(reported), all.end()),
                  (std::vector<std::string>{"started", "pending_reboot"}));
        EXPECT_THAT(installed.err, HasSubstr("image of 300000 bytes written to part b and read back"));

        restart_on("b");
        const ProcessResult confirmed = run_agent();
        ASSERT_EQ(confirmed.exit_code, 0) << confirmed.err;
        c.check_confirmed();
        EXPECT_EQ(status_of("manifest.current"), UpdateStatus::Pass);
        EXPECT_EQ(events().back(), "success");
        EXPECT_THAT(read_file(persist("state.json")), HasSubstr(R"("last_booted_part":"b")"));
        EXPECT_FALSE(std::filesystem::exists(persist("transaction.json")));
        // Still one line: the confirming start asks for no further restart, which would have
        // appended another.
        EXPECT_EQ(lines("reboots"), "reboot\n");
    }
}

TEST_F(AgentRootfsTest, AnImageThatCannotBeWrittenWhollyIsNeverSwitchedTo) {
    struct Case {
        std::string name;
        std::function<manifest::ManifestInfo()> make;
        std::string event;
        std::string log;
    };
    const Case cases[] = {
        {"wrong hash", [&] { return image_release(1, noise(1000, 1), "other bytes"); }, "failed_download",
         "invalid file hash"},
        {"larger than the part", [&] { return image_release(1, noise(kPartSize + 1, 2)); }, "failed_download",
         "is larger than the part (1048576 bytes)"},
        {"the running part as target",
         [&] {
             std::filesystem::remove(dir_.file("part-b"));
             // With the hard link, two different paths name one file, so part b is the running
             // part. Nothing undoes the link, so this case must stay last in the table.
             std::filesystem::create_hard_link(dir_.file("part-a"), dir_.file("part-b"));
             return image_release(1, noise(1000, 3));
         },
         "failed_install", "refusing to write the image to part b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.file("data"));
        write_file(device("app.txt"), "old app");
        configure("custom");
        serve_manifest(c.make());

        const ProcessResult run = run_agent();
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_THAT(run.err, HasSubstr(c.log));
        EXPECT_EQ(events().back(), c.event);
        // Also covers the hard link case, where a write to part b would show up in part a.
        EXPECT_EQ(part("part-a", 10), std::string(10, 'A'));
        EXPECT_EQ(read_file(device("app.txt")), "old app");
        EXPECT_EQ(lines("switches"), "");
        EXPECT_EQ(lines("reboots"), "");
    }
}

TEST_F(AgentRootfsTest, AfterTheRestartWhatBootedDecides) {
    struct Case {
        std::string name;
        std::string booted;
        bool post_reboot_passes;
        std::string switches_after;
        std::string log;
    };
    const std::string to_b = "b " + dir_.file("part-b") + "\n";
    // In the first case part b boots but its check fails, so the agent must switch back and
    // "switches" gains a line for a. In the second the device is already on a, so only the files
    // are reverted and no switch is added.
    const Case cases[] = {
        {"new part, post_reboot fails", "b", false, to_b + "a " + dir_.file("part-a") + "\n",
         "!! Update failed. Reverting to previous manifest"},
        {"back on the old part", "a", true, to_b, "the device came back on part a instead of part b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.file("data"));
        for (const char* f : {"switches", "reboots", "post-reboot-ran"}) {
            std::filesystem::remove(dir_.file(f));
        }
        write_file(dir_.file("running"), "a\n");
        write_file(device("app.txt"), "old app");
        configure("custom");
        auto info = image_release(1, noise(5000, 9));
        // The marker is touched before the exit, so it shows that the script ran even when it
        // fails with 4.
        info.post_reboot = script("post-reboot.sh", "touch " + dir_.file("post-reboot-ran") +
                                                        (c.post_reboot_passes ? "" : "; exit 4"));
        serve_manifest(info);
        ASSERT_EQ(run_agent().exit_code, 0);
        ASSERT_EQ(lines("switches"), to_b);

        restart_on(c.booted);
        const ProcessResult after = run_agent();
        // The start that finds the failed update and reverts it still ends with 0. The failure
        // shows in the event and in the tentative manifest's status.
        EXPECT_EQ(after.exit_code, 0) << after.err;
        EXPECT_THAT(after.err, HasSubstr(c.log));
        EXPECT_EQ(events().back(), "failed_boot");
        EXPECT_EQ(read_file(device("app.txt")), "old app");
        EXPECT_EQ(status_of("manifest.tentative"), UpdateStatus::FailReboot);
        EXPECT_EQ(lines("switches"), c.switches_after);
        EXPECT_EQ(std::filesystem::exists(dir_.file("post-reboot-ran")), c.booted == "b");
        // Two restarts when part b had booted, one into b and one back to a. Coming up on a needs
        // no second one.
        EXPECT_EQ(lines("reboots"), c.booted == "b" ? "reboot\nreboot\n" : "reboot\n");
        // The failed release is not installed again.
        EXPECT_THAT(after.err, Not(HasSubstr("fetching and installing partition")));

        if (c.booted == "b") {
            // Sent back: the start on the previous part ends the transaction.
            restart_on("a");
            const ProcessResult back = run_agent();
            EXPECT_EQ(back.exit_code, 0) << back.err;
            EXPECT_THAT(back.err, HasSubstr("the device is back on part a"));
        }
        EXPECT_FALSE(std::filesystem::exists(persist("transaction.json")));
        EXPECT_THAT(read_file(persist("state.json")), HasSubstr(R"("last_booted_part":"a")"));
    }
}

// Killed while the image streams into the part: the next start ends the
// record, and the next attempt goes on after the ranges already written.
TEST_F(AgentRootfsTest, AKillDuringTheImageWriteResumesAtTheNextStart) {
    // Room for four ranges, 20971524 bytes, so the image of a little over three fits.
    write_file(dir_.file("part-b"), std::string(4 * kRange, 'B'));
    write_file(device("app.txt"), "old app");
    configure("custom");
    const std::string image = noise(3 * kRange + 1000, 5);
    RangedFile file(server_, "/files/rootfs.img", image);
    auto info = release(1, {served_file("app.txt", device("app.txt"), "new app")});
    info.rootfs = manifest::RootfsEntry{"rootfs", server_.url("files/rootfs.img"), sha256_hex(image), {}, {}};
    serve_manifest(info);
    file.cut_at(2 * kRange, RangedFile::Cut::Hang);
    kill_when_ = [&file] { return file.cut_happened(); };
    const ProcessResult killed = run_agent();
    // Cleared so the second run isn't killed too; the condition also refers to `file`.
    kill_when_ = nullptr;
    file.release();
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_THAT(read_file(persist("transaction.json")), HasSubstr(R"("phase":"writing_image")"));
    EXPECT_EQ(read_file(device("app.txt")), "old app");

    RangedFile again(server_, "/files/rootfs.img", image);
    const ProcessResult next = run_agent();
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_THAT(next.err, HasSubstr("the image of release release-1 (version 1) was not written whole"));
    // Two ranges and half the third were sent before the kill.
    expect_resumed_near(again.range_starts(), 2 * kRange, 2 * kRange + kRange / 2);
    // Compared inside EXPECT_TRUE, since a failing EXPECT_EQ would print two strings of over 15
    // million bytes.
    EXPECT_TRUE(part("part-b", image.size()) == image);
    EXPECT_EQ(lines("switches"), "b " + dir_.file("part-b") + "\n");
    EXPECT_EQ(lines("reboots"), "reboot\n");
    EXPECT_FALSE(std::filesystem::exists(persist("image.b.resume")));
}

TEST_F(AgentRootfsTest, StartUpNeedsBothPartsAndATellableRunningPart) {
    write_config(R"("bootloader":"custom","switch_part_command":"/bin/true","part_a":")" +
                 dir_.file("part-a") + R"(")");
    ProcessResult run = run_agent();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("!! Morvane client starting in custom bootloader mode\n"));
    EXPECT_THAT(run.err, HasSubstr("Error: part_b is required with a bootloader mode"));

    // The script succeeds but names neither a nor b, so the agent can't tell which part it may
    // write.
    write_file(dir_.file("running"), "c\n");
    configure("custom");
    run = run_agent();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err, HasSubstr("Error: can't tell the running part: determine_boot_part_script"));

    // A rootfs release in file-only mode is still refused.
    write_config();
    // The image and its hash are good, so the refusal comes from the missing bootloader alone.
    serve_manifest(image_release(1, noise(100, 1)));
    run = run_agent();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_THAT(run.err,
                HasSubstr("refusing manifest install, rootfs specified, but no bootloader set to handle it"));
}

}  // namespace
}  // namespace qor::test
