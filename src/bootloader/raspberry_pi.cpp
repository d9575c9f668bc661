/*
 * Prepares and settles trial boots on Raspberry Pi by rewriting the kernel command line. Switching
 * reads the default command line, points its root= at the wanted part and writes the result to a
 * separate trial file, so the default stays as it was. Confirming copies the trial file over the
 * default if it names the running part, then removes it. The trial file on disk is what links the
 * two steps across the reboot.
 */
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>

#include "bootloader/modes.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace qor::bootloader {
namespace {

constexpr const char* kTarget = "qor::bootloader::raspberry_pi";
constexpr std::string_view kTrybootName = "cmdline.tryboot.txt";

// The kernel has no udev: a part named through a link is given by its node.
std::string device_node(const std::string& path) {
    std::error_code ec;
    auto node = std::filesystem::canonical(path, ec);
    // A path that can't be resolved is used as it was given.
    return ec ? path : node.string();
}

}  // namespace

// Splits at each single space and joins the same way, so runs of spaces survive. The kind of root=
// is kept: with device /dev/mmcblk0p3, "quiet root=/dev/mmcblk0p2 rw" becomes "quiet
// root=/dev/mmcblk0p3 rw", while a PARTUUID is replaced by the new part's PARTUUID.
Result<std::string> cmdline_for_part(std::string_view cmdline, const std::string& device,
                                     const std::optional<std::string>& partuuid) {
    // One line; a final line break is the file's, not an argument.
    while (!cmdline.empty() && (cmdline.back() == '\n' || cmdline.back() == '\r')) {
        cmdline.remove_suffix(1);
    }
    std::string out;
    bool replaced = false;
    std::size_t at = 0;
    // The bound is inclusive so that a trailing space survives: "a " gives "a" at 0, then an empty
    // word at 2, and the loop ends at 3.
    while (at <= cmdline.size()) {
        auto end = cmdline.find(' ', at);
        if (end == std::string_view::npos) {
            end = cmdline.size();
        }
        std::string word(cmdline.substr(at, end - at));
        if (word.starts_with("root=")) {
            const std::string_view value = std::string_view(word).substr(5);
            if (value.starts_with("/dev/")) {
                word = "root=" + device;
            } else if (value.starts_with("PARTUUID=")) {
                if (!partuuid) {
                    return fail(fmt::format("no PARTUUID is known for {}", qor::quoted(device)));
                }
                word = "root=PARTUUID=" + *partuuid;
            } else {
                return fail(fmt::format("root={} is neither a /dev/ path nor a PARTUUID", value));
            }
            replaced = true;
        }
        // Testing at as well keeps a leading space, when out is still empty after the first word.
        if (!out.empty() || at > 0) {
            out += ' ';
        }
        out += word;
        at = end + 1;
    }
    if (!replaced) {
        return fail("the kernel command line has no root=");
    }
    out += '\n';
    return out;
}

std::string RaspberryPiMode::tryboot_path() const {
    return platform::join(platform::parent_directory(cmdline_path_), std::string(kTrybootName));
}

Result<void> RaspberryPiMode::switch_part(platform::Part next) const {
    QOR_INFO(kTarget, "Generating Raspberry Pi OS arguments");
    auto cmdline = platform::read_text_file(cmdline_path_);
    if (!cmdline) {
        return std::unexpected(std::move(cmdline.error()));
    }
    const std::string device = device_node(parts().of(next));
    auto arguments = cmdline_for_part(*cmdline, device, platform::partuuid_of(device));
    if (!arguments) {
        return std::unexpected(std::move(arguments.error()));
    }
    QOR_INFO(kTarget, "trial boot of part {} with {}", platform::letter(next), qor::quoted(tryboot_path()));
    return platform::write_file_atomic(tryboot_path(), *arguments, 0644);
}

Result<void> RaspberryPiMode::confirm(platform::Part running) const {
    auto trial = platform::read_text_file(tryboot_path());
    if (!trial) {
        return {};  // nothing was tried: the default boots already
    }
    const std::string device = device_node(parts().of(running));
    const auto root = platform::root_from_cmdline(*trial);
    const auto partuuid = platform::partuuid_of(device);
    // Only arguments that name the running part become the default.
    if (!root || (*root != device && (!partuuid || *root != "PARTUUID=" + *partuuid))) {
        return stay_on(running);
    }
    // The default is replaced before the trial file goes, so a failed write leaves the trial file
    // in place for another confirm.
    if (auto written = platform::write_file_atomic(cmdline_path_, *trial, 0644); !written) {
        return written;
    }
    return stay_on(running);
}

Result<void> RaspberryPiMode::stay_on(platform::Part /*running*/) const {
    // A file that is already gone counts as removed, so repeating the call succeeds.
    if (::unlink(tryboot_path().c_str()) != 0 && errno != ENOENT) {
        return fail("can't remove " + qor::quoted(tryboot_path()), platform::last_os_error());
    }
    return {};
}

}  // namespace qor::bootloader
