// The platform's partition step: the two root-file-system parts of an A/B
// device ("a" and "b", each a block device or, for tests and image files, a
// regular file), which of them is running, and the raw access that writes an
// image to the other one and reads it back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {

enum class Part { A, B };

[[nodiscard]] std::string_view letter(Part part);
[[nodiscard]] Part other(Part part);
// "a" or "b" (white space around it ignored); nullopt for anything else.
[[nodiscard]] std::optional<Part> parse_part(std::string_view text);

struct PartPaths {
    std::string a;
    std::string b;
    [[nodiscard]] const std::string& of(Part part) const { return part == Part::A ? a : b; }
};

// What a part is on this system: a block device by its device number, a
// regular file by its file system and inode.
struct PartIdentity {
    bool block = false;
    dev_t dev = 0;  // st_rdev of a block device, st_dev of a file
    ino_t ino = 0;  // 0 for a block device
    friend bool operator==(const PartIdentity&, const PartIdentity&) = default;
};

// Follows links (a part is often named through /dev/disk/by-*). Errors: the
// OS error, or "{path} is not a block device or a regular file".
[[nodiscard]] Result<PartIdentity> identify_part(const std::string& path);

// Both keys set and naming a block device or a regular file; the error
// names the key: "part_a is required ..." or "part_a: ...".
[[nodiscard]] Result<PartPaths> check_part_keys(const std::optional<std::string>& part_a,
                                                const std::optional<std::string>& part_b);

// The device number of the file system mounted at "/" in a
// /proc/self/mountinfo text (the last such line: it hides the ones before).
[[nodiscard]] std::optional<dev_t> root_device_from_mountinfo(std::string_view mountinfo);
// The value of "root=" in a kernel command line, if any.
[[nodiscard]] std::optional<std::string> root_from_cmdline(std::string_view cmdline);
// The device node a "root=" value names: "/dev/…" as is, "PARTUUID=x" and
// "UUID=x" through /dev/disk/by-partuuid and /dev/disk/by-uuid.
[[nodiscard]] std::optional<std::string> root_device_path(std::string_view root);

// The PARTUUID of the block device at `path`, from the links in
// /dev/disk/by-partuuid; nullopt when none names it.
[[nodiscard]] std::optional<std::string> partuuid_of(const std::string& path);

// Where the running part is told from; the defaults are the live system's.
struct RunningPartSources {
    std::optional<std::string> script;  // determine_boot_part_script
    std::string mountinfo_path = "/proc/self/mountinfo";
    std::string cmdline_path = "/proc/cmdline";
};

// The running part: the script's answer when there is one; otherwise the
// device of "/" matched against the parts, checked against "root=" of the
// kernel command line. Errors say why it cannot be told or how the sources
// disagree.
[[nodiscard]] Result<Part> find_running_part(const PartPaths& parts, const RunningPartSources& sources);

// True when `path` is the file system mounted at "/".
[[nodiscard]] bool is_mounted_root(const std::string& path, const std::string& mountinfo_path);

// A part opened to be written: exclusively (O_EXCL refuses a mounted block
// device; a lock keeps a second writer away from a file) and its size.
struct OpenPart {
    UniqueFd fd;
    std::uint64_t size = 0;
};
[[nodiscard]] Result<OpenPart> open_part(const std::string& path);

// Puts what was written on stable storage.
[[nodiscard]] Result<void> flush_part(int fd);

// SHA-256 of the first `length` bytes, read from the medium rather than
// from the page cache where the kernel lets it be dropped.
[[nodiscard]] Result<std::string> hash_part(int fd, std::uint64_t length);

// The id of this boot of the kernel ("/proc/sys/kernel/random/boot_id"),
// empty when it cannot be read.
[[nodiscard]] std::string boot_id();

}  // namespace qor::platform
