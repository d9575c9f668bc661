#include "bootloader/modes.hpp"
#include "core/log.hpp"
#include "platform/fs.hpp"
#include "platform/partition.hpp"

namespace qor::bootloader {

Result<void> RaspberryPiMode::prepare() const {
    return platform::partition_step();
}

Result<void> RaspberryPiMode::switch_part() const {
    QOR_INFO("qor::bootloader::raspberry_pi", "Generating Raspberry Pi OS arguments");
    auto cmdline = platform::read_text_file(cmdline_path_);
    if (!cmdline) {
        return std::unexpected(std::move(cmdline.error()));
    }
    return platform::partition_step(*cmdline);
}

}  // namespace qor::bootloader
