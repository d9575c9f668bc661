#include <fmt/format.h>

#include <cstdint>

#include "bootloader/modes.hpp"
#include "core/log.hpp"
#include "platform/fs.hpp"
#include "platform/partition.hpp"
#include "platform/permissions.hpp"

namespace qor::bootloader {
namespace {

constexpr std::size_t kWordOffset = 6;
constexpr std::uint16_t kPartA = 10;
constexpr std::uint16_t kPartB = 11;

}  // namespace

Result<void> MorvaneUbootMode::prepare() const {
    return platform::partition_step();
}

Result<void> MorvaneUbootMode::switch_part() const {
    const std::string path = platform::join(config::config().boot_directory, "morvaneboot.data");
    auto data = platform::read_file(path);
    if (!data) {
        return std::unexpected(std::move(data.error()));
    }
    std::string& bytes = *data;
    if (bytes.size() < kWordOffset + 2) {
        return fail(fmt::format("cant get booting mode, file holds only {} bytes", bytes.size()));
    }
    const auto word = static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[kWordOffset]) |
                                                 (static_cast<unsigned char>(bytes[kWordOffset + 1]) << 8));
    if (word != kPartA && word != kPartB) {
        return fail(fmt::format("cant get booting mode, invalid val read {}", word));
    }
    const bool next_is_b = word == kPartA;
    bytes[kWordOffset] = static_cast<char>(next_is_b ? kPartB : kPartA);
    bytes[kWordOffset + 1] = 0;
    QOR_INFO("qor::bootloader::morvane_uboot", "uboot set to boot {}", next_is_b ? "b" : "a");

    // Replaced whole so a crash never leaves the bootloader a torn file.
    const auto mode = platform::read_permissions(path);
    if (auto written = platform::write_file_atomic(path, bytes, mode ? mode->mode : 0644); !written) {
        return written;
    }
    return platform::partition_step();
}

}  // namespace qor::bootloader
