#include "bootloader/modes.hpp"
#include "core/log.hpp"
#include "platform/partition.hpp"
#include "platform/process.hpp"

namespace qor::bootloader {

Result<void> CustomMode::prepare() const {
    if (!switch_part_command_) {
        return fail("custom bootloader requires a switch part command config");
    }
    return {};
}

Result<void> CustomMode::switch_part() const {
    QOR_WARN("qor::bootloader::custom", "Executing custom bootloader command");
    if (auto ran = platform::run_script(switch_part_command_); !ran) {
        return fail("can not execute switch part script", std::move(ran.error()));
    }
    return platform::partition_step();
}

}  // namespace qor::bootloader
