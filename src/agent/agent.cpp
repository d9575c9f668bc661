#include "agent/agent.hpp"

#include <chrono>
#include <optional>
#include <thread>

#include "agent/post_reboot.hpp"
#include "agent/update_cycle.hpp"
#include "backend/metadata.hpp"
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
int polling_loop(const Context& ctx, const bootloader::BootloaderMode* mode) {
    // No lock around the cycle: only this thread runs cycles, and nothing
    // can leave a lock here in a broken state for a later cycle to find (a
    // fault inside a cycle ends the process), so a "poisoned" update lock and
    // its "error handling update mutex" exit cannot happen in this program.
    const config::Config& cfg = ctx.config;
    while (true) {
        const Result<CycleEnd> outcome = run_update_cycle(ctx, mode);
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

// The part the device runs, recorded as the last booted one; none in
// file-only mode.
Result<std::optional<platform::Part>> find_running_part(const Context& ctx,
                                                        const bootloader::BootloaderMode* mode) {
    if (mode == nullptr) {
        return std::nullopt;
    }
    auto running = mode->prepare();
    if (!running) {
        return std::unexpected(std::move(running.error()));
    }
    QOR_INFO(kTarget, "running on part {}", platform::letter(*running));
    if (auto saved = config::set_last_booted_part(ctx.state, platform::letter(*running)); !saved) {
        return fail("can't write state to persistent folder, check permissions", std::move(saved.error()));
    }
    return *running;
}

}  // namespace

Result<int> run_agent(const Context& ctx) {
    const config::Config& cfg = ctx.config;
    // An interrupted update is made whole before anything else looks at the
    // files or sends the reports it left queued.
    if (auto recovered = ctx.store.recover(); !recovered) {
        return std::unexpected(std::move(recovered.error()));
    }
    QOR_INFO(kTarget, "Identity (name: {})", cfg.name);
    if (cfg.disable_reporting) {
        QOR_INFO(kTarget, "server reporting disabled through config");
    } else {
        ctx.reporter.start();
    }
    auto mqtt = mqtt::start_mqtt(cfg, ctx.state);
    if (!mqtt) {
        return std::unexpected(std::move(mqtt.error()));
    }
    // Never stopped: the MQTT thread runs until the process ends.
    static_cast<void>(mqtt->release());
    sysinfo::send_sysinfo();
    QOR_INFO(kTarget, "starting with config {}", config::to_debug_string(cfg.cli));
    auto mode = bootloader::create_mode(cfg);
    if (!mode) {
        return std::unexpected(std::move(mode.error()));
    }
    auto running = find_running_part(ctx, mode->get());
    if (!running) {
        return std::unexpected(std::move(running.error()));
    }
    check_post_reboot(ctx, mode->get(), *running);
    const bool one_shot = cfg.single_check || cfg.stop_after_download;
    backend::upload_metadata(
        ctx.device_api, cfg.metadata_path, backend::kMetadataRetryPause,
        one_shot ? std::optional<std::chrono::milliseconds>(cfg.network_timeout) : std::nullopt);
    return polling_loop(ctx, mode->get());
}

}  // namespace qor::agent
