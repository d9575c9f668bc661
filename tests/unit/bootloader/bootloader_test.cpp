#include "bootloader/bootloader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bootloader/modes.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace qor::bootloader {
namespace {

using config::Bootloader;
using log::Level;
using test::TempDir;

const std::string kNoImageSupport = "not implemented: No image update support on linux";

struct Record {
    Level level;
    std::string target;
    std::string message;
    bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Record& r) {
    return os << static_cast<int>(r.level) << " " << r.target << " " << r.message;
}

class BootloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        log::set_max_level(Level::Trace);
        log::set_observer([this](Level level, std::string_view target, std::string_view message) {
            records.push_back({level, std::string(target), std::string(message)});
        });
    }
    void TearDown() override {
        log::set_observer(nullptr);
        log::set_max_level(Level::Error);
    }
    void configure(std::optional<std::string> switch_command = std::nullopt) {
        config.persistent_directory = dir.file("morvane-persist");
        config.boot_directory = dir.path();
        config.switch_part_command = std::move(switch_command);
    }
    // The configuration with `bootloader` set.
    [[nodiscard]] config::Config with(std::optional<Bootloader> bootloader) const {
        config::Config c = config;
        c.bootloader = bootloader;
        return c;
    }
    [[nodiscard]] std::unique_ptr<BootloaderMode> mode_of(Bootloader bootloader) const {
        return make_mode(with(bootloader));
    }
    std::string boot_data() const { return dir.read("morvaneboot.data"); }

    TempDir dir;
    config::Config config;
    std::vector<Record> records;
};

TEST_F(BootloaderTest, FileOnlyModeStartsWithoutAMode) {
    auto mode = create_mode(with(std::nullopt));
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(*mode, nullptr);
    EXPECT_EQ(records,
              (std::vector<Record>{{Level::Error, "qor::bootloader",
                                    "Morvane client starting with no bootloader set - file only mode"}}));
}

TEST_F(BootloaderTest, EveryConfiguredModeIsAnnouncedThenRefused) {
    configure("/bin/true");
    const std::pair<Bootloader, Record> cases[] = {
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
        records.clear();
        auto mode = create_mode(with(value));
        ASSERT_FALSE(mode.has_value());
        EXPECT_EQ(
            mode.error().message(),
            "linux supports file only mode exclusively. Update bootloader field of configuration file to "
            "proceed");
        EXPECT_EQ(records, std::vector<Record>{announcement});
    }
}

TEST_F(BootloaderTest, SetOtherPartToBoot) {
    auto without = set_other_part_to_boot(nullptr);
    ASSERT_FALSE(without.has_value());
    EXPECT_EQ(without.error().message(), "cant handle rootfs");
    EXPECT_EQ(records,
              (std::vector<Record>{{Level::Warn, "qor::bootloader", "setting other part to boot up"}}));

    const auto mode = mode_of(Bootloader::RaspberryPi);
    auto with = set_other_part_to_boot(mode.get());
    ASSERT_FALSE(with.has_value());
    EXPECT_EQ(with.error().message(), kNoImageSupport);
    EXPECT_EQ(records.size(), 2u);
}

TEST_F(BootloaderTest, PrepareOfEachMode) {
    configure();
    auto custom = mode_of(Bootloader::Custom)->prepare();
    ASSERT_FALSE(custom.has_value());
    EXPECT_EQ(custom.error().message(), "custom bootloader requires a switch part command config");
    for (const Bootloader b : {Bootloader::MorvaneUboot, Bootloader::RaspberryPi}) {
        auto prepared = mode_of(b)->prepare();
        ASSERT_FALSE(prepared.has_value());
        EXPECT_EQ(prepared.error().message(), kNoImageSupport);
    }
    configure("/bin/true");
    EXPECT_TRUE(mode_of(Bootloader::Custom)->prepare().has_value());
}

TEST_F(BootloaderTest, CustomSwitchRunsTheCommand) {
    const std::string marker = dir.file("ran");
    const std::string ok = dir.write("switch-ok.sh", "#!/bin/sh\ntouch " + marker + "\n");
    const std::string bad = dir.write("switch-bad.sh", "#!/bin/sh\necho nope >&2\nexit 3\n");
    ::chmod(ok.c_str(), 0755);
    ::chmod(bad.c_str(), 0755);

    configure(ok);
    auto switched = mode_of(Bootloader::Custom)->switch_part();
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error().message(), kNoImageSupport);
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_EQ(records.front(),
              (Record{Level::Warn, "qor::bootloader::custom", "Executing custom bootloader command"}));

    configure(bad);
    auto failed = mode_of(Bootloader::Custom)->switch_part();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "can not execute switch part script");
    ASSERT_NE(failed.error().cause(), nullptr);
    EXPECT_EQ(failed.error().cause()->message(),
              "script: " + bad + "\nstatus: 3\nstdout: \"\"\nstderr: \"nope\\n\"");
}

TEST_F(BootloaderTest, RaspberryPiSwitchReadsTheCommandLine) {
    const std::string cmdline = dir.write("cmdline.txt", "console=tty1 root=/dev/mmcblk0p2\n");
    auto switched = RaspberryPiMode(cmdline).switch_part();
    ASSERT_FALSE(switched.has_value());
    EXPECT_EQ(switched.error().message(), kNoImageSupport);
    EXPECT_EQ(records, (std::vector<Record>{{Level::Info, "qor::bootloader::raspberry_pi",
                                             "Generating Raspberry Pi OS arguments"}}));

    auto missing = RaspberryPiMode(dir.file("absent.txt")).switch_part();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST_F(BootloaderTest, UbootSwitchFlipsTheModeWordBothWays) {
    configure();
    const std::string head("\x01\x02\x03\x04\x05\x06", 6);
    const std::string tail("\xff\x00rest", 6);
    dir.write("morvaneboot.data", head + std::string("\x0a\x00", 2) + tail);
    const auto mode = mode_of(Bootloader::MorvaneUboot);

    auto first = mode->switch_part();
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().message(), kNoImageSupport);
    EXPECT_EQ(boot_data(), head + std::string("\x0b\x00", 2) + tail);
    EXPECT_EQ(records.back(), (Record{Level::Info, "qor::bootloader::morvane_uboot", "uboot set to boot b"}));

    static_cast<void>(mode->switch_part());
    EXPECT_EQ(boot_data(), head + std::string("\x0a\x00", 2) + tail);
    EXPECT_EQ(records.back().message, "uboot set to boot a");
}

TEST_F(BootloaderTest, UbootSwitchRefusesBadFilesWithoutWriting) {
    configure();
    const auto mode = mode_of(Bootloader::MorvaneUboot);
    struct Case {
        std::string content;
        std::string message;
    };
    const Case cases[] = {
        {std::string("\0\0\0\0\0\0\x0c\0", 8), "cant get booting mode, invalid val read 12"},
        {std::string("\0\0\0\0\0\0\x0a\x01", 8), "cant get booting mode, invalid val read 266"},
        {std::string("\0\0\0\0\0\0\x0a", 7), "cant get booting mode, file holds only 7 bytes"},
    };
    for (const Case& c : cases) {
        dir.write("morvaneboot.data", c.content);
        auto r = mode->switch_part();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), c.message);
        EXPECT_EQ(boot_data(), c.content);
    }
    std::filesystem::remove(dir.file("morvaneboot.data"));
    auto missing = mode->switch_part();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    EXPECT_FALSE(std::filesystem::exists(dir.file("morvaneboot.data")));
}

}  // namespace
}  // namespace qor::bootloader
