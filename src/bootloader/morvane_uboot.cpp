/*
 * Selects the boot part through a two-byte word in "morvaneboot.data" and guards the change with
 * the U-Boot trial variables. `switch_part` writes the word and then arms the trial, `confirm`
 * clears the trial, and `stay_on` first puts the word back if it names the other part. Each write
 * goes through `write_word`, which checks the old word, replaces it in place, flushes it and reads
 * it back.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "bootloader/modes.hpp"
#include "core/log.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::bootloader {
namespace {

constexpr const char* kTarget = "qor::bootloader::morvane_uboot";
// The word takes bytes 6 and 7, low byte first, so the header read is 8 bytes long.
constexpr std::size_t kWordOffset = 6;
constexpr std::uint16_t kPartA = 10;
constexpr std::uint16_t kPartB = 11;
// The word and what comes before it; the rest is the bootloader's.
constexpr std::size_t kHeaderSize = kWordOffset + 2;

std::uint16_t word_of(platform::Part part) {
    return part == platform::Part::A ? kPartA : kPartB;
}

std::string data_path(const config::Config& config) {
    return platform::join(config.boot_directory, "morvaneboot.data");
}

// Collects partial reads until the header is complete. A file that ends early gives a shorter
// string and no error here; `boot_word_part` then rejects it by its size.
Result<std::string> read_header(int fd) {
    std::string header(kHeaderSize, '\0');
    std::size_t got = 0;
    while (got < kHeaderSize) {
        // `pread` takes its own offset and leaves the file position alone, so the same descriptor
        // can be read again from the start after the write.
        const ssize_t n = ::pread(fd, header.data() + got, kHeaderSize - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(platform::last_os_error());
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    header.resize(got);
    return header;
}

// Sets the word in place: the other bytes are never rewritten, so a power
// cut cannot leave the file short. Then reads it back from the file.
Result<void> write_word(const std::string& path, platform::Part part) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(platform::last_os_error());
    }
    auto header = read_header(fd.get());
    if (!header) {
        return std::unexpected(std::move(header.error()));
    }
    // A file that is too short or holds an unknown word is refused before anything is written to
    // it.
    if (auto current = boot_word_part(*header); !current) {
        return std::unexpected(std::move(current.error()));
    }
    const std::uint16_t word = word_of(part);
    // Low byte first: part B is 11, written as 0x0B 0x00.
    const std::string bytes{static_cast<char>(word & 0xFF), static_cast<char>(word >> 8)};
    QOR_INFO(kTarget, "uboot set to boot {}", platform::letter(part));
    if (::pwrite(fd.get(), bytes.data(), bytes.size(), kWordOffset) != static_cast<ssize_t>(bytes.size())) {
        return std::unexpected(platform::last_os_error());
    }
    // Through the open file: the name may be a link to the boot partition.
    if (auto flushed = platform::flush_fd(fd.get()); !flushed) {
        return flushed;
    }
    platform::FlushSet flush;
    flush.add_directory(platform::parent_directory(path));
    if (auto flushed = flush.flush(); !flushed) {
        return flushed;
    }
    auto reread = read_header(fd.get());
    if (!reread) {
        return std::unexpected(std::move(reread.error()));
    }
    auto now = boot_word_part(*reread);
    if (!now) {
        return std::unexpected(std::move(now.error()));
    }
    if (*now != part) {
        return fail(fmt::format("morvaneboot.data still names part {} after it was set to {}",
                                platform::letter(*now), platform::letter(part)));
    }
    return {};
}

}  // namespace

Result<platform::Part> boot_word_part(std::string_view data) {
    if (data.size() < kHeaderSize) {
        return fail(fmt::format("cant get booting mode, file holds only {} bytes", data.size()));
    }
    // The casts to unsigned char keep a byte of 0x80 or more from being sign-extended. For
    // example, 0x0A 0x00 gives 10, which is part A.
    const auto word = static_cast<std::uint16_t>(static_cast<unsigned char>(data[kWordOffset]) |
                                                 (static_cast<unsigned char>(data[kWordOffset + 1]) << 8));
    if (word != kPartA && word != kPartB) {
        return fail(fmt::format("cant get booting mode, invalid val read {}", word));
    }
    return word == kPartA ? platform::Part::A : platform::Part::B;
}

Result<void> MorvaneUbootMode::switch_part(platform::Part next) const {
    // The trial is armed only once the word is known to name `next`. If arming fails, the word
    // already names `next`, and `stay_on` can set it back.
    if (auto written = write_word(data_path(config()), next); !written) {
        return written;
    }
    return arm_uboot_trial();
}

Result<void> MorvaneUbootMode::confirm(platform::Part /*running*/) const {
    // The word needs no change, since `switch_part` already made it name the part on trial.
    return clear_uboot_trial();
}

Result<void> MorvaneUbootMode::stay_on(platform::Part running) const {
    // A bootloader that fell back boots the part the word does not name;
    // the word goes back to the running part before the trial is cleared.
    auto data = platform::read_file(data_path(config()));
    if (!data) {
        return std::unexpected(std::move(data.error()));
    }
    auto named = boot_word_part(*data);
    if (!named) {
        return std::unexpected(std::move(named.error()));
    }
    // The file is written only when the word differs. Running on A with the word at 11, it is set
    // to 10 and the trial is cleared after that; if the write fails, the trial is left as it was.
    if (*named != running) {
        if (auto written = write_word(data_path(config()), running); !written) {
            return written;
        }
    }
    return clear_uboot_trial();
}

}  // namespace qor::bootloader
