/*
 * Leaves switching and confirming to configured commands, which learn the part's letter and device
 * from environment variables. A command that fails is returned as an error with its cause
 * attached.
 */
#include <string>

#include "bootloader/modes.hpp"
#include "core/log.hpp"
#include "platform/process.hpp"

namespace qor::bootloader {

Result<void> CustomMode::switch_part(platform::Part next) const {
    QOR_WARN("qor::bootloader::custom", "Executing custom bootloader command");
    const platform::Environment env{{"QOR_NEXT_PART", std::string(platform::letter(next))},
                                    {"QOR_NEXT_PART_DEVICE", parts().of(next)}};
    if (auto ran = platform::run_script(config().switch_part_command, env); !ran) {
        return fail("can not execute switch part script", std::move(ran.error()));
    }
    return {};
}

Result<void> CustomMode::confirm(platform::Part running) const {
    // Without a confirm command the U-Boot trial is cleared instead. `stay_on` is not overridden,
    // so it comes through here as well.
    if (!config().confirm_part_command) {
        return clear_uboot_trial();
    }
    const platform::Environment env{{"QOR_PART", std::string(platform::letter(running))},
                                    {"QOR_PART_DEVICE", parts().of(running)}};
    if (auto ran = platform::run_script(config().confirm_part_command, env); !ran) {
        return fail("can not execute confirm part script", std::move(ran.error()));
    }
    return {};
}

}  // namespace qor::bootloader
