#include "agent/agent.hpp"

#include <chrono>
#include <memory>
#include <optional>

#include "agent/post_reboot.hpp"
#include "agent/update_cycle.hpp"
#include "backend/metadata.hpp"
#include "bootloader/bootloader.hpp"
#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/log.hpp"
#include "mqtt/mqtt.hpp"
#include "platform/process_setup.hpp"
#include "sysinfo/sysinfo.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor";

void log_stop() {
    QOR_INFO(kTarget, "stopped");
}

// Returns the exit status once a single check ends it, or a stop request.
// A stop waits for the cycle under way: a download ends within about a
// second (CycleEnd::Stopped), an installation runs to its end and records
// its status first.
int polling_loop(const Context& ctx, const bootloader::BootloaderMode* mode) {
    // Only this thread runs cycles, so they need no lock to keep them apart.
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
        if (ctx.pauses.stop_requested()) {
            log_stop();
            return 0;
        }
        platform::return_free_memory();
        QOR_WARN(kTarget, "next check in {}s", cfg.polling_interval_s.count());
        if (!ctx.pauses.wait(cfg.polling_interval_s)) {
            log_stop();
            return 0;
        }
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
    auto mqtt = mqtt::start_mqtt(cfg, ctx.state, ctx.pauses);
    if (!mqtt) {
        return std::unexpected(std::move(mqtt.error()));
    }
    // Owns the MQTT thread: leaving here, for whatever reason, stops and joins it.
    const std::unique_ptr<mqtt::Connection> connection = std::move(*mqtt);
    sysinfo::send_sysinfo(connection.get());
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
        ctx.device_api, cfg.metadata_path, ctx.pauses,
        one_shot ? std::optional<std::chrono::milliseconds>(cfg.network_timeout) : std::nullopt);
    if (ctx.pauses.stop_requested()) {
        log_stop();
        return 0;
    }
    return polling_loop(ctx, mode->get());
}

}  // namespace qor::agent
