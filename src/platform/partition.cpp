/*
 * Finds out which of two parts, A or B, the system runs from, and opens, flushes and hashes parts.
 * find_running_part uses the script's answer if there is a script; otherwise it takes the device
 * mounted at / from mountinfo, matches it against both parts and cross-checks root= on the kernel
 * command line. Parts are matched by the numbers identify_part gives, not by path text, so
 * different links to one device agree. After writing, flush_part has to run before hash_part,
 * which drops cached pages in order to read the data back.
 */
#include "platform/partition.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <vector>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qor::platform {
namespace {

constexpr std::size_t kReadBlock = std::size_t{1} << 20;

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Runs of separators count as one, so no empty words come out. The words are views into line,
// whose text must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t\n", at);
        if (start == std::string_view::npos) {
            break;
        }
        const auto end = line.find_first_of(" \t\n", start);
        out.push_back(line.substr(start, end == std::string_view::npos ? end : end - start));
        at = end == std::string_view::npos ? line.size() : end;
    }
    return out;
}

// Values above 32 bits are refused, since the cast would cut them: 4294967296 would otherwise
// become 0.
std::optional<unsigned> parse_number(std::string_view text) {
    auto value = parse_u64(text);
    if (!value || *value > 0xFFFFFFFFU) {
        return std::nullopt;
    }
    return static_cast<unsigned>(*value);
}

// The script has to exit with 0 and print a or b; parse_part trims, so a trailing newline is fine.
// Any other outcome is an error, with no fallback to mountinfo.
Result<Part> script_answer(const std::string& script) {
    auto ran = run_capture({script});
    if (!ran) {
        return fail("can't tell the running part", std::move(ran.error()));
    }
    if (ran->exit_status != 0) {
        return fail(fmt::format("can't tell the running part: determine_boot_part_script {} exited with {}",
                                script, ran->exit_status));
    }
    auto part = parse_part(ran->out);
    if (!part) {
        // Output that is not valid UTF-8 is shown as "?", which keeps the message itself valid
        // text.
        return fail(fmt::format(
            "can't tell the running part: determine_boot_part_script {} printed {} instead of a or b", script,
            qor::quoted(is_utf8(ran->out) ? std::string(trim(ran->out)) : std::string("?"))));
    }
    return *part;
}

// The part whose block device is `dev`, if any.
std::optional<Part> part_of_device(const PartPaths& parts, dev_t dev) {
    for (const Part part : {Part::A, Part::B}) {
        auto id = identify_part(parts.of(part));
        // The block test matters: a regular-file part carries the device number of the file system
        // that stores it, so an image kept on the root file system would otherwise pass for the
        // root device. A part that can't be identified is skipped.
        if (id && id->block && id->dev == dev) {
            return part;
        }
    }
    return std::nullopt;
}

// Whether "root=" of the kernel command line agrees with `part`; a value
// that names no device node here (no such link, "/dev/root") cannot be checked.
Result<void> check_cmdline(const PartPaths& parts, Part part, const std::string& cmdline_path) {
    // Only a root= that resolves to a block device can contradict part. An unreadable command
    // line, a missing root= or a form that can't be resolved all count as agreement.
    auto cmdline = read_text_file(cmdline_path);
    if (!cmdline) {
        return {};
    }
    const auto root = root_from_cmdline(*cmdline);
    if (!root) {
        return {};
    }
    const auto node = root_device_path(*root);
    if (!node) {
        return {};
    }
    auto id = identify_part(*node);
    if (!id || !id->block) {
        return {};
    }
    const auto named = part_of_device(parts, id->dev);
    // An empty named, for a device that is neither part, also differs from part and leads to the
    // error below.
    if (named == part) {
        return {};
    }
    return fail(
        fmt::format("can't tell the running part: / is on part {} but root={} of the kernel command "
                    "line names {}",
                    letter(part), *root, named ? "part " + std::string(letter(*named)) : "neither part"));
}

}  // namespace

std::string_view letter(Part part) {
    return part == Part::A ? "a" : "b";
}

Part other(Part part) {
    return part == Part::A ? Part::B : Part::A;
}

std::optional<Part> parse_part(std::string_view text) {
    const std::string_view word = trim(text);
    if (word == "a") {
        return Part::A;
    }
    if (word == "b") {
        return Part::B;
    }
    return std::nullopt;
}

Result<PartIdentity> identify_part(const std::string& path) {
    struct stat st{};
    // stat follows links, so a /dev/disk/by-partuuid path is identified as the device it points
    // to.
    if (::stat(path.c_str(), &st) != 0) {
        return fail(qor::quoted(path), last_os_error());
    }
    if (S_ISBLK(st.st_mode)) {
        // st_rdev is the device the node stands for; st_dev would be the file system holding the
        // node. The inode is set to 0 so that two nodes of one device give equal identities.
        return PartIdentity{true, st.st_rdev, 0};
    }
    if (S_ISREG(st.st_mode)) {
        return PartIdentity{false, st.st_dev, st.st_ino};
    }
    return fail(fmt::format("{} is not a block device or a regular file", qor::quoted(path)));
}

Result<PartPaths> check_part_keys(const std::optional<std::string>& part_a,
                                  const std::optional<std::string>& part_b) {
    // part_a is checked first, so when both keys are bad the error names part_a.
    for (const auto& [key, value] : {std::pair{"part_a", &part_a}, std::pair{"part_b", &part_b}}) {
        if (!*value) {
            return fail(
                fmt::format("{} is required with a bootloader mode: the path of the part's block "
                            "device (or of a regular file)",
                            key));
        }
        // The identity is dropped; this only proves that the path exists and is of a usable type
        // at this moment.
        if (auto id = identify_part(**value); !id) {
            return fail(fmt::format("invalid {}", key), std::move(id.error()));
        }
    }
    return PartPaths{part_a.value_or(""), part_b.value_or("")};
}

// In "29 1 8:2 / / rw" the third field is the device, major 8 and minor 2, and the fifth is the
// mount point. The last usable line for / wins, so a file system mounted over an earlier root
// replaces it. Lines that are too short or have malformed numbers are skipped.
std::optional<dev_t> root_device_from_mountinfo(std::string_view mountinfo) {
    std::optional<dev_t> found;
    while (!mountinfo.empty()) {
        const auto end = mountinfo.find('\n');
        const std::string_view line = mountinfo.substr(0, end);
        // A last line without a newline empties the view, which ends the loop.
        mountinfo = end == std::string_view::npos ? std::string_view() : mountinfo.substr(end + 1);
        const auto fields = words(line);
        if (fields.size() < 5 || fields[4] != "/") {
            continue;
        }
        const std::string_view numbers = fields[2];
        const auto colon = numbers.find(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        const auto major_no = parse_number(numbers.substr(0, colon));
        const auto minor_no = parse_number(numbers.substr(colon + 1));
        if (major_no && minor_no) {
            found = makedev(*major_no, *minor_no);
        }
    }
    return found;
}

std::optional<std::string> root_from_cmdline(std::string_view cmdline) {
    std::optional<std::string> root;
    // The kernel takes the last one.
    for (const std::string_view word : words(cmdline)) {
        // The "=" is part of the match, so rootwait and rootfstype= are not taken for root=.
        if (word.starts_with("root=")) {
            root = std::string(word.substr(5));
        }
    }
    return root;
}

// Turns a root= value into a path that can be looked up: "PARTUUID=AB-01" gives
// "/dev/disk/by-partuuid/ab-01", and a "/dev/" path is returned unchanged. Other forms, such as
// "LABEL=", give nothing.
std::optional<std::string> root_device_path(std::string_view root) {
    if (root.starts_with("/dev/")) {
        return std::string(root);
    }
    for (const auto& [prefix, dir] :
         {std::pair<std::string_view, std::string_view>{"PARTUUID=", "by-partuuid"}, {"UUID=", "by-uuid"}}) {
        if (root.starts_with(prefix)) {
            std::string id(root.substr(prefix.size()));
            // A slash would make the result point below or outside the link directory. The
            // kernel's "PARTUUID=.../PARTNROFF=1" form has one and so ends up here.
            if (id.empty() || id.find('/') != std::string::npos) {
                return std::nullopt;
            }
            // udev writes the links in lower case.
            for (char& c : id) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            return fmt::format("/dev/disk/{}/{}", dir, id);
        }
    }
    return std::nullopt;
}

// Searches backwards: it identifies the target of each link in the directory and returns the name
// of the link that leads to the same device. Regular files have no such link and give nothing.
std::optional<std::string> partuuid_of(const std::string& path) {
    auto id = identify_part(path);
    if (!id || !id->block) {
        return std::nullopt;
    }
    std::error_code ec;
    // With ec, a directory that can't be opened yields an empty range instead of an exception, and
    // the result is nullopt.
    for (const auto& link : std::filesystem::directory_iterator("/dev/disk/by-partuuid", ec)) {
        auto target = identify_part(link.path().string());
        if (target && *target == *id) {
            return link.path().filename().string();
        }
    }
    return std::nullopt;
}

Result<Part> find_running_part(const PartPaths& parts, const RunningPartSources& sources) {
    // The script's answer is final: neither mountinfo nor the command line is consulted after it.
    if (sources.script) {
        return script_answer(*sources.script);
    }
    auto mountinfo = read_text_file(sources.mountinfo_path);
    if (!mountinfo) {
        return fail("can't tell the running part: can't read " + qor::quoted(sources.mountinfo_path),
                    std::move(mountinfo.error()));
    }
    const auto root = root_device_from_mountinfo(*mountinfo);
    if (!root) {
        return fail("can't tell the running part: no file system is mounted at / in " +
                    qor::quoted(sources.mountinfo_path));
    }
    const auto part = part_of_device(parts, *root);
    if (!part) {
        return fail(
            fmt::format("can't tell the running part: / is on device {}:{}, which is neither part_a "
                        "nor part_b (a regular-file part needs determine_boot_part_script)",
                        major(*root), minor(*root)));
    }
    // A mismatch is an error rather than a choice between the two sources, so no caller goes on
    // with a doubtful running part.
    if (auto agrees = check_cmdline(parts, *part, sources.cmdline_path); !agrees) {
        return std::unexpected(std::move(agrees.error()));
    }
    return *part;
}

// False means either that path is not the root device or that this could not be determined, so it
// is no proof that the device is unused.
bool is_mounted_root(const std::string& path, const std::string& mountinfo_path) {
    auto mountinfo = read_text_file(mountinfo_path);
    auto id = identify_part(path);
    if (!mountinfo || !id || !id->block) {
        return false;
    }
    // An empty optional never equals a device number, so a mountinfo without a usable line for /
    // gives false.
    return root_device_from_mountinfo(*mountinfo) == id->dev;
}

Result<OpenPart> open_part(const std::string& path) {
    // On a block device, O_EXCL without O_CREAT makes the open fail with EBUSY while the device is
    // mounted or otherwise held exclusively.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_EXCL | O_CLOEXEC));
    if (!fd.valid()) {
        return fail("can't open " + qor::quoted(path), last_os_error());
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return fail("can't open " + qor::quoted(path), last_os_error());
    }
    OpenPart opened;
    if (S_ISBLK(st.st_mode)) {
        // st_size is 0 for a block device, so its size in bytes has to come from the driver.
        std::uint64_t size = 0;
        if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
            return fail("can't read the size of " + qor::quoted(path), last_os_error());
        }
        opened.size = size;
    } else if (S_ISREG(st.st_mode)) {
        // O_EXCL means nothing for a file: a lock keeps two writers apart.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            // The lock belongs to this open file and lasts as long as the descriptor handed to the
            // caller. LOCK_NB turns a second writer away at once instead of making it wait.
            return fail("can't open " + qor::quoted(path), last_os_error());
        }
        opened.size = static_cast<std::uint64_t>(st.st_size);
    } else {
        return fail(fmt::format("{} is not a block device or a regular file", qor::quoted(path)));
    }
    opened.fd = std::move(fd);
    return opened;
}

Result<void> flush_part(int fd) {
    return flush_fd(fd);
}

// Hashes the first length bytes, which may be less than the whole part. pread takes explicit
// offsets, so the descriptor's own position neither matters nor changes.
Result<std::string> hash_part(int fd, std::uint64_t length) {
    // Flushed before, so the cached pages are clean and can go.
    static_cast<void>(::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED));
    auto digest = Sha256::create();
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    std::vector<char> buffer(kReadBlock);
    std::uint64_t offset = 0;
    while (offset < length) {
        // The last read is cut to what remains: for 2.5 MiB the reads ask for at most 1, 1 and 0.5
        // MiB. A short read is fine, as offset advances only by what arrived.
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, kReadBlock));
        const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_os_error());
        }
        // Without this check, a part shorter than length would keep returning 0 and the loop would
        // never end.
        if (got == 0) {
            return fail(fmt::format("the part ends after {} of {} bytes", offset, length));
        }
        if (auto added = digest->update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            !added) {
            return std::unexpected(std::move(added.error()));
        }
        offset += static_cast<std::uint64_t>(got);
    }
    return digest->finish_hex();
}

// The kernel keeps this value for one boot and makes a new one at the next. The trailing newline
// is trimmed, and an empty result means the value could not be read.
std::string boot_id() {
    auto text = read_text_file("/proc/sys/kernel/random/boot_id");
    return text ? std::string(trim(*text)) : std::string();
}

}  // namespace qor::platform
