/*
 * Checks how the partition holding the running system is found, and how a partition is opened and
 * hashed. The parsers of mountinfo and the kernel command line are tested first on plain strings.
 * find_running_part is then pointed at files in a temporary directory in place of the system's
 * own, with a real block device where the machine has one.
 */
#include "platform/partition.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <string>

#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

using test::TempDir;

TEST(Mountinfo, TheLastMountAtRootWins) {
    const std::string text =
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "23 22 0:21 / /proc rw - proc proc rw\n"
        "24 22 0:5 / /dev rw - devtmpfs udev rw\n"
        "40 22 179:3 / / rw - ext4 /dev/mmcblk0p3 rw\n"
        "41 40 0:30 / /root/x rw - tmpfs none rw\n";
    // / is mounted twice here, first from 8:2 and then from 179:3 on top of it, so the later line
    // counts. /root/x must not be taken for /.
    EXPECT_EQ(root_device_from_mountinfo(text), makedev(179, 3));
    EXPECT_EQ(root_device_from_mountinfo("22 1 8:2 / /mnt rw - ext4 /dev/sda2 rw\n"), std::nullopt);
    EXPECT_EQ(root_device_from_mountinfo("garbage\n22 1 x:y / / rw - ext4 a rw"), std::nullopt);
    EXPECT_EQ(root_device_from_mountinfo(""), std::nullopt);
}

TEST(Cmdline, RootAndTheNodeItNames) {
    EXPECT_EQ(root_from_cmdline("console=tty1 root=/dev/sda2 rw\n"), "/dev/sda2");
    // The last root= wins, and its value keeps its own equals sign.
    EXPECT_EQ(root_from_cmdline("root=/dev/a root=PARTUUID=ab-02"), "PARTUUID=ab-02");
    EXPECT_EQ(root_from_cmdline("noroot=/dev/a rootwait"), std::nullopt);

    EXPECT_EQ(root_device_path("/dev/mmcblk0p2"), "/dev/mmcblk0p2");
    // The identifier is lowercased to form the link name under /dev/disk. The "../../x" case below
    // is refused because it would lead out of that directory.
    EXPECT_EQ(root_device_path("PARTUUID=AB-02"), "/dev/disk/by-partuuid/ab-02");
    EXPECT_EQ(root_device_path("UUID=1234"), "/dev/disk/by-uuid/1234");
    EXPECT_EQ(root_device_path("PARTUUID=../../x"), std::nullopt);
    EXPECT_EQ(root_device_path("LABEL=root"), std::nullopt);
    EXPECT_EQ(root_device_path("8:2"), std::nullopt);
}

TEST(RunningPart, FromMountinfoNeedsABlockDevicePart) {
    TempDir dir;
    // Both parts are regular files, so neither can match device 8:2 and the call must fail.
    const PartPaths files{dir.write("a", ""), dir.write("b", "")};
    RunningPartSources sources;
    sources.mountinfo_path = dir.write("mountinfo", "1 0 8:2 / / rw - ext4 /dev/sda2 rw\n");
    sources.cmdline_path = dir.write("cmdline", "root=/dev/sda2\n");
    auto found = find_running_part(files, sources);
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error().message(),
              "can't tell the running part: / is on device 8:2, which is neither part_a nor part_b (a "
              "regular-file part needs determine_boot_part_script)");

    // A block device of this machine stands in for part b ("/dev/null" is a
    // character device, so one is looked for).
    struct stat st{};
    std::string block;
    for (const char* candidate : {"/dev/loop0", "/dev/sda", "/dev/vda", "/dev/nvme0n1"}) {
        if (::stat(candidate, &st) == 0 && S_ISBLK(st.st_mode)) {
            block = candidate;
            break;
        }
    }
    if (block.empty()) {
        GTEST_SKIP() << "no block device to match";
    }
    const PartPaths parts{files.a, block};
    // Rewrites the files that sources already points to. st still describes the chosen device,
    // because the loop stopped right after the stat call that filled it.
    dir.write("mountinfo", "1 0 " + std::to_string(major(st.st_rdev)) + ":" +
                               std::to_string(minor(st.st_rdev)) + " / / rw - ext4 x rw\n");
    dir.write("cmdline", "root=" + block + "\n");
    EXPECT_EQ(find_running_part(parts, sources), Part::B);
    // root= that cannot be resolved here cannot disagree.
    dir.write("cmdline", "root=/dev/root\n");
    EXPECT_EQ(find_running_part(parts, sources), Part::B);
}

TEST(Part, OpenedForWritingHasItsSize) {
    TempDir dir;
    const std::string path = dir.write("part", std::string(4096, 'x'));
    auto part = open_part(path);
    ASSERT_TRUE(part.has_value()) << part.error().report();
    // part must stay alive through the second open, since its open descriptor is what keeps the
    // other writer out.
    EXPECT_EQ(part->size, 4096u);
    // A second writer is kept out.
    auto second = open_part(path);
    EXPECT_FALSE(second.has_value());
    auto hash = hash_part(part->fd.get(), 4096);
    ASSERT_TRUE(hash.has_value());
    EXPECT_EQ(*hash, "a2e659dacb4691e887ac0139f8893d04764ee197d70fb73d3190d56113d18e3e");
    // Asking for one byte more than the part holds is an error, not a hash of the shorter data.
    EXPECT_FALSE(hash_part(part->fd.get(), 4097).has_value());
}

}  // namespace
}  // namespace qor::platform
