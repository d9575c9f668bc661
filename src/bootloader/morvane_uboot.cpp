#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "bootloader/modes.hpp"
#include "core/log.hpp"
#include "platform/fs.hpp"
#include "platform/partition.hpp"
#include "platform/unique_fd.hpp"

namespace qor::bootloader {
namespace {

constexpr std::size_t kWordOffset = 6;
constexpr std::uint16_t kPartA = 10;
constexpr std::uint16_t kPartB = 11;

// Truncates and rewrites the file in place, the way the bootloader expects
// to find it (a link to the boot partition stays a link).
Result<void> rewrite(const std::string& path, std::string_view bytes) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return std::unexpected(platform::last_os_error());
    }
    return platform::write_all(fd.get(), bytes);
}

}  // namespace

Result<void> MorvaneUbootMode::prepare() const {
    return platform::partition_step();
}

Result<void> MorvaneUbootMode::switch_part() const {
    const std::string path = platform::join(boot_directory_, "morvaneboot.data");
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

    if (auto written = rewrite(path, bytes); !written) {
        return written;
    }
    return platform::partition_step();
}

}  // namespace qor::bootloader
