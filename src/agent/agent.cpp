#include "agent/agent.hpp"

#include <thread>

#include "agent/post_reboot.hpp"
#include "agent/update_cycle.hpp"
#include "backend/enroll.hpp"
#include "backend/metadata.hpp"
#include "backend/report.hpp"
#include "bootloader/bootloader.hpp"
#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/log.hpp"
#include "mqtt/mqtt.hpp"
#include "sysinfo/sysinfo.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor";

// Returns the exit status when the configuration asks for one cycle only.
int polling_loop(const bootloader::BootloaderMode* mode) {
    // No lock around the cycle: only this thread runs cycles, and nothing
    // can leave a lock here in a broken state for a later cycle to find (a
    // fault inside a cycle ends the process), so a "poisoned" update lock and
    // its "error handling update mutex" exit cannot happen in this program.
    const config::Config& cfg = config::config();
    while (true) {
        const Result<CycleEnd> outcome = run_update_cycle(mode);
        if (outcome && *outcome == CycleEnd::StagedForRestart) {
            return 0;
        }
        if (!outcome) {
            QOR_ERROR(kTarget, "error performing update: {}", outcome.error().report());
        }
        if (cfg.single_check || cfg.stop_after_download) {
            return outcome ? 0 : 1;
        }
        QOR_WARN(kTarget, "next check in {}s", cfg.polling_interval_s.count());
        std::this_thread::sleep_for(cfg.polling_interval_s);
    }
}

}  // namespace

Result<int> run_agent() {
    auto state = config::init_state(&backend::enroll);
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    const config::Config& cfg = config::config();
    QOR_INFO(kTarget, "Identity (name: {})", cfg.name);
    if (cfg.disable_reporting) {
        QOR_INFO(kTarget, "server reporting disabled through config");
    } else {
        backend::start_reporting_thread();
    }
    if (auto mqtt = mqtt::start_mqtt(); !mqtt) {
        return std::unexpected(std::move(mqtt.error()));
    }
    sysinfo::send_sysinfo();
    QOR_INFO(kTarget, "starting with config {}", config::to_debug_string(cfg.cli));
    auto mode = bootloader::create_mode(cfg.bootloader);
    if (!mode) {
        return std::unexpected(std::move(mode.error()));
    }
    check_post_reboot(mode->get());
    backend::upload_metadata();
    return polling_loop(mode->get());
}

}  // namespace qor::agent
