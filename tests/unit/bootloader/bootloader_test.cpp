/*
 * Checks how the part to boot is chosen: which mode create_mode() builds for a configuration, and
 * how the modes switch to a part and confirm it. The fixture lays out the needed files in a
 * temporary directory: the parts, the boot data, a U-Boot environment and shell scripts. Tests
 * adjust the configuration, build a mode from it and a pair of part devices, call an operation and
 * read the files back. For U-Boot and Raspberry Pi, switch_part() arms a trial that confirm()
 * settles. The last test covers the rewriting of the kernel command line by itself.
 */
#include "bootloader/bootloader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bootloader/modes.hpp"
#include "bootloader/uboot_env.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qor::bootloader {
namespace {

using config::Bootloader;
using log::Level;
using platform::Part;
using test::LogRecord;
using test::TempDir;

class BootloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.persistent_directory = dir.file("morvane-persist");
        config.boot_directory = dir.path();
        // The parts must exist as something other than a directory, since create_mode() rejects a
        // missing path or a directory. Empty files are enough.
        config.part_a = dir.write("part-a", "");
        config.part_b = dir.write("part-b", "");
        // Names a path without creating the file. Tests that need a U-Boot environment call
        // make_uboot_env() first.
        config.fw_env_config = dir.file("fw_env.config");
    }
    // Works on a copy, so one test can try several modes without changing the shared
    // configuration.
    [[nodiscard]] config::Config with(std::optional<Bootloader> bootloader) const {
        config::Config c = config;
        c.bootloader = bootloader;
        return c;
    }
    // Writes an executable shell script and returns its path, ready to be used as a configured
    // command. A second call with the same name replaces the script.
    std::string script(std::string_view name, std::string_view body) const {
        const std::string path = dir.write(name, "#!/bin/sh\n" + std::string(body));
        ::chmod(path.c_str(), 0755);
        return path;
    }
    // A U-Boot environment in a file, made with the library's own tool.
    void make_uboot_env() const {
        // 0x4000 zero bytes do not carry a valid checksum, so the tool falls back to the defaults
        // file given with -f.
        dir.write("env.bin", std::string(0x4000, '\0'));
        // The line gives the file, the offset and the size. The size must match the length of
        // env.bin written above.
        dir.write("fw_env.config", dir.file("env.bin") + " 0x0 0x4000\n");
        dir.write("defaults.txt", "bootlimit=3\nupgrade_available=0\n");
        // A count other than zero, so that a later reset to 0 is visible.
        dir.write("set.txt", "bootcount=2\n");
        auto made = platform::run_capture({"fw_setenv", "-c", dir.file("fw_env.config"), "-f",
                                           dir.file("defaults.txt"), "-s", dir.file("set.txt")});
        // A fatal assertion in a helper leaves only the helper. The test goes on and fails at its
        // later checks.
        ASSERT_TRUE(made && made->exit_status == 0) << (made ? made->err : made.error().report());
    }
    // A missing variable and a failed read both give "(unset)", which matches none of the values
    // the tests expect.
    std::string env(const std::string& name) const {
        auto value = get_uboot_env(dir.file("fw_env.config"), name);
        return value && *value ? **value : "(unset)";
    }
    std::string boot_data() const { return dir.read("morvaneboot.data"); }

    TempDir dir;
    config::Config config;
    test::LogCapture logs;
};

TEST_F(BootloaderTest, StartMessagesAndTheKeysEachModeNeeds) {
    // No bootloader is a valid setup: the call succeeds and holds a null pointer, so callers must
    // check both levels.
    auto none = create_mode(with(std::nullopt));
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(*none, nullptr);
    EXPECT_EQ(logs.records(),
              (std::vector<LogRecord>{{Level::Error, "qor::bootloader",
                                       "Morvane client starting with no bootloader set - file only mode"}}));

    // Custom mode is refused without this command, so it is set before the three modes are
    // created.
    config.switch_part_command = "/bin/true";
    const std::pair<Bootloader, LogRecord> cases[] = {
        {Bootloader::MorvaneUboot,
         {Level::Error, "qor::bootloader::morvane_uboot",
          "Morvane client starting in Morvane-UBoot bootloader mode"}},
        {Bootloader::RaspberryPi,
         {Level::Error, "qor::bootloader::raspberry_pi",
          "Morvane client starting in RaspberryPi bootloader mode"}},
        {Bootloader::Custom,
         {Level::Error, "qor::bootloader::custom", "Morvane client starting in custom bootloader mode"}},
    };
    for (const auto& [value, announcement] : cases) {
        // Drops the records of the round before, so that exactly one announcement can be expected.
        logs.clear();
        auto mode = create_mode(with(value));
        ASSERT_TRUE(mode.has_value()) << mode.error().report();
        EXPECT_NE(*mode, nullptr);
        EXPECT_EQ(logs.records(), std::vector<LogRecord>{announcement});
    }

    struct Refused {
        std::function<void(config::Config&)> change;
        std::string message;
    };
    // Each entry breaks one setting of an otherwise valid custom configuration, so the message can
    // be traced to that setting. A missing path and a directory are both reported as invalid.
    const Refused refused[] = {
        {[](config::Config& c) { c.part_a.reset(); }, "part_a is required"},
        {[](config::Config& c) { c.part_b.reset(); }, "part_b is required"},
        {[this](config::Config& c) { c.part_b = dir.file("missing"); }, "invalid part_b"},
        {[this](config::Config& c) { c.part_a = dir.path(); }, "invalid part_a"},
        {[](config::Config& c) { c.switch_part_command.reset(); },
         "custom bootloader requires a switch part command config"},
    };
    for (const Refused& r : refused) {
        config::Config c = with(Bootloader::Custom);
        c.switch_part_command = "/bin/true";
        r.change(c);
        auto mode = create_mode(c);
        ASSERT_FALSE(mode.has_value()) << r.message;
        // Compares only the start, which leaves room for details after the message.
        EXPECT_TRUE(mode.error().message().starts_with(r.message)) << mode.error().message();
    }
}

// A null mode is an accepted argument and gives an error. The warning is logged first, so it
// appears even though nothing is switched.
TEST_F(BootloaderTest, SetOtherPartToBootWithoutAModeCannotHandleRootfs) {
    auto without = set_other_part_to_boot(nullptr, Part::B);
    ASSERT_FALSE(without.has_value());
    EXPECT_EQ(without.error().message(), "cant handle rootfs");
    EXPECT_EQ(logs.records(),
              (std::vector<LogRecord>{{Level::Warn, "qor::bootloader", "setting other part to boot up"}}));
}

// The script's answer is trimmed before it is compared, so " b " means part B. Other output,
// including none, is an error and not a guess.
TEST_F(BootloaderTest, PrepareAsksTheScriptWhichPartRuns) {
    struct Case {
        std::string output;
        std::optional<Part> part;
    };
    const Case cases[] = {{"a\n", Part::A}, {" b ", Part::B}, {"c\n", std::nullopt}, {"", std::nullopt}};
    for (const Case& c : cases) {
        config.determine_boot_part_script = script("which.sh", "printf '" + c.output + "'\n");
        const CustomMode mode(config, {*config.part_a, *config.part_b});
        auto found = mode.prepare();
        ASSERT_EQ(found.has_value(), c.part.has_value()) << c.output;
        if (c.part) {
            EXPECT_EQ(*found, *c.part);
        } else {
            EXPECT_TRUE(found.error().message().starts_with("can't tell the running part"))
                << found.error().report();
        }
    }
}

TEST_F(BootloaderTest, CustomSwitchAndConfirmRunTheCommandsWithThePart) {
    const std::string seen = dir.file("seen");
    // The part's letter and device reach the command as environment variables. The script copies
    // them to a file where the test can read them.
    config.switch_part_command =
        script("switch.sh", "echo \"$QOR_NEXT_PART $QOR_NEXT_PART_DEVICE\" > " + seen + "\n");
    const CustomMode mode(config, {*config.part_a, *config.part_b});
    ASSERT_TRUE(mode.switch_part(Part::B).has_value());
    EXPECT_EQ(dir.read("seen"), "b " + *config.part_b + "\n");
    EXPECT_EQ(logs.records().front(),
              (LogRecord{Level::Warn, "qor::bootloader::custom", "Executing custom bootloader command"}));

    // The mode was built before this command was set and must still run it. It therefore reads the
    // configuration at the time of the call, so the configuration has to outlive the mode.
    config.confirm_part_command =
        script("confirm.sh", "echo \"$QOR_PART $QOR_PART_DEVICE\" > " + seen + "\n");
    ASSERT_TRUE(mode.confirm(Part::A).has_value());
    EXPECT_EQ(dir.read("seen"), "a " + *config.part_a + "\n");

    // The error's cause records the script, its exit status and both outputs, quoted and with line
    // breaks escaped.
    config.switch_part_command = script("bad.sh", "echo nope >&2\nexit 3\n");
    auto failed = mode.switch_part(Part::A);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "can not execute switch part script");
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_EQ(failed.error().cause()->message(),
              "script: " + *config.switch_part_command + "\nstatus: 3\nstdout: \"\"\nstderr: \"nope\\n\"");
}

TEST_F(BootloaderTest, UbootWordNamesThePartJustWrittenAndTheTrialIsArmedThenCleared) {
    make_uboot_env();
    // The lengths are given explicitly because the tail contains a NUL, where construction from a
    // plain literal would stop.
    const std::string head("\x01\x02\x03\x04\x05\x06", 6);
    const std::string tail("\xff\x00rest", 6);
    // The word is two bytes at offset 6, low byte first: 0x0a for part A and 0x0b for part B. The
    // surrounding bytes must survive a switch unchanged, so whole files are compared.
    const auto word = [&](char w) { return head + std::string{w, '\0'} + tail; };
    dir.write("morvaneboot.data", word('\x0a'));
    const MorvaneUbootMode mode(config, {*config.part_a, *config.part_b});

    ASSERT_TRUE(mode.switch_part(Part::B).has_value());
    EXPECT_EQ(boot_data(), word('\x0b'));
    EXPECT_EQ(logs.records().back(),
              (LogRecord{Level::Info, "qor::bootloader::morvane_uboot", "uboot set to boot b"}));
    // Arming the trial sets upgrade_available and takes bootcount from 2 back to 0, so that the
    // trial starts with a full number of attempts. bootlimit is left alone.
    EXPECT_EQ(env("upgrade_available"), "1");
    EXPECT_EQ(env("bootcount"), "0");
    EXPECT_EQ(env("bootlimit"), "3");

    // A stale word that already names the target is set, not flipped.
    ASSERT_TRUE(mode.switch_part(Part::B).has_value());
    EXPECT_EQ(boot_data(), word('\x0b'));

    ASSERT_TRUE(mode.confirm(Part::B).has_value());
    // Confirming ends the trial, so the boots that follow are no longer counted against the limit.
    EXPECT_EQ(env("upgrade_available"), "0");

    // After a fall-back the word goes back to the running part.
    ASSERT_TRUE(mode.switch_part(Part::A).has_value());
    // Undoes the switch to A just above: the word names B again and the trial flag is cleared.
    ASSERT_TRUE(mode.stay_on(Part::B).has_value());
    EXPECT_EQ(boot_data(), word('\x0b'));
    EXPECT_EQ(env("upgrade_available"), "0");
}

TEST_F(BootloaderTest, UbootRefusesBadFilesWithoutWriting) {
    const MorvaneUbootMode mode(config, {*config.part_a, *config.part_b});
    struct Case {
        std::string content;
        std::string message;
    };
    // The word is checked before anything is written. 0x0c reads as 12, and the bytes 0x0a 0x01
    // read as 10 + 256 = 266, so a wrong high byte is noticed too. Seven bytes are one too few for
    // a word that ends at the eighth.
    const Case cases[] = {
        {std::string("\0\0\0\0\0\0\x0c\0", 8), "cant get booting mode, invalid val read 12"},
        {std::string("\0\0\0\0\0\0\x0a\x01", 8), "cant get booting mode, invalid val read 266"},
        {std::string("\0\0\0\0\0\0\x0a", 7), "cant get booting mode, file holds only 7 bytes"},
    };
    for (const Case& c : cases) {
        dir.write("morvaneboot.data", c.content);
        auto r = mode.switch_part(Part::B);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(boot_data(), c.content);
    }
    std::filesystem::remove(dir.file("morvaneboot.data"));
    auto missing = mode.switch_part(Part::B);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // A failed switch must not leave a new boot data file behind.
    EXPECT_FALSE(std::filesystem::exists(dir.file("morvaneboot.data")));
}

TEST_F(BootloaderTest, RaspberryPiTrialArgumentsAndTheirConfirmation) {
    const std::string cmdline = dir.write("boot/cmdline.txt", "console=tty1 root=/dev/mmcblk0p2 rootwait\n");
    // The mode is built directly and not through create_mode(), whose check of the parts would
    // need these devices to exist. Here they serve as text for root=.
    const RaspberryPiMode mode(config, {"/dev/mmcblk0p2", "/dev/mmcblk0p3"}, cmdline);
    ASSERT_TRUE(mode.switch_part(Part::B).has_value());
    // The trial gets a file of its own and the default arguments stay as they are, so a boot
    // without the trial still uses the old part.
    EXPECT_EQ(dir.read("boot/cmdline.tryboot.txt"), "console=tty1 root=/dev/mmcblk0p3 rootwait\n");
    EXPECT_EQ(dir.read("boot/cmdline.txt"), "console=tty1 root=/dev/mmcblk0p2 rootwait\n");

    // Confirming puts the trial's arguments into the default file and removes the trial file.
    ASSERT_TRUE(mode.confirm(Part::B).has_value());
    EXPECT_EQ(dir.read("boot/cmdline.txt"), "console=tty1 root=/dev/mmcblk0p3 rootwait\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("boot/cmdline.tryboot.txt")));

    // Trial arguments for the other part never become the default.
    ASSERT_TRUE(mode.switch_part(Part::A).has_value());
    // This is the state after a trial of A that ended back on B: the trial file names the wrong
    // part, so it is deleted and the default keeps B's device.
    ASSERT_TRUE(mode.confirm(Part::B).has_value());
    EXPECT_EQ(dir.read("boot/cmdline.txt"), "console=tty1 root=/dev/mmcblk0p3 rootwait\n");
    EXPECT_FALSE(std::filesystem::exists(dir.file("boot/cmdline.tryboot.txt")));
}

// A device path is replaced by a device path and a PARTUUID by a PARTUUID, so the new arguments
// keep the form the system already boots with.
TEST(CmdlineForPart, RootIsReplacedInItsOwnForm) {
    struct Case {
        std::string cmdline;
        std::optional<std::string> partuuid;
        std::string expected;  // or the start of the error
        bool ok;
    };
    // Spacing is preserved, repeated root= arguments are all replaced, and a missing final line
    // break is added. A PARTUUID form needs the new part's own identifier, and other forms such as
    // UUID= are refused because no matching value can be derived from what is passed in.
    const Case cases[] = {
        {"root=/dev/mmcblk0p2 rw\n", std::nullopt, "root=/dev/mmcblk0p3 rw\n", true},
        {"a  root=PARTUUID=1234-02 b", "1234-03", "a  root=PARTUUID=1234-03 b\n", true},
        {"root=/dev/x root=/dev/y", std::nullopt, "root=/dev/mmcblk0p3 root=/dev/mmcblk0p3\n", true},
        {"root=PARTUUID=1234-02", std::nullopt, "no PARTUUID is known", false},
        {"root=UUID=abcd", "1", "root=UUID=abcd is neither", false},
        {"console=tty1", std::nullopt, "the kernel command line has no root=", false},
    };
    for (const Case& c : cases) {
        auto made = cmdline_for_part(c.cmdline, "/dev/mmcblk0p3", c.partuuid);
        ASSERT_EQ(made.has_value(), c.ok) << c.cmdline;
        if (c.ok) {
            EXPECT_EQ(*made, c.expected);
        } else {
            EXPECT_TRUE(made.error().message().starts_with(c.expected)) << made.error().message();
        }
    }
}

}  // namespace
}  // namespace qor::bootloader
