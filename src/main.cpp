// Entry point: command line, configuration, logging, then the agent. The
// process ends here only, by returning from main once every thread is
// joined: a final error becomes the "Error: " line and exit status 1.
#include <cstdio>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent.hpp"
#include "backend/backend.hpp"
#include "backend/enroll.hpp"
#include "backend/report.hpp"
#include "config/cli.hpp"
#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/log.hpp"
#include "core/pause.hpp"
#include "net/device_api.hpp"
#include "platform/process_setup.hpp"
#include "platform/stop_signal.hpp"
#include "transaction/store.hpp"

namespace {

// The two environment variables, read once at start.
struct Environment {
    std::string backend_url;
    bool fail_manifest_fetch = false;
};

// What the agent works with, built once by `run`. Destroyed in reverse
// order: the release store, then the reporter, which stops and joins the
// reporting thread before the state it reads goes away, and last the
// connections the main thread kept.
struct Services {
    // Every exchange of the main thread (enrolment, metadata, every update
    // cycle) keeps its connection here for the next one.
    qor::net::ConnectionPool connections;
    qor::config::Config config;
    std::unique_ptr<qor::config::Persist> state;
    std::optional<qor::net::DeviceApi> device_api;
    std::optional<qor::backend::Reporter> reporter;
    std::optional<qor::transaction::ReleaseStore> store;
};

// The exit status of a run that ended as planned, or the error that ends it.
qor::Result<int> run(const qor::config::Args& args, const Environment& env, const qor::Pauses& pauses,
                     Services& services) {
    auto config = qor::config::load_config_from(args);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    const qor::config::Config& cfg = services.config = std::move(*config);
    const auto level = qor::log::parse_level(cfg.cli.log_level);
    if (!level) {
        return qor::fail("Unable to parse log level");
    }
    qor::log::set_max_level(*level);
    if (cfg.cli.log_file) {
        qor::log::open_log_file(*cfg.cli.log_file);
    }
    auto lock = qor::transaction::lock_persistent_directory(cfg);
    if (!lock) {
        return std::unexpected(std::move(lock.error()));
    }
    const qor::net::DeviceApi unenrolled =
        qor::net::DeviceApi(env.backend_url, cfg.network_timeout, {}, pauses.stop())
            .with_pool(services.connections);
    auto state = qor::config::init_state(
        cfg, [&unenrolled, &pauses](const std::string& token, const std::string& name) {
            return qor::backend::enroll(unenrolled, token, name, pauses);
        });
    if (!state && pauses.stop_requested()) {
        return 0;
    }
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    services.state = std::move(*state);
    const qor::config::Persist& st = *services.state;
    services.device_api.emplace(unenrolled.with_credentials({st.device_id, st.device_token}));
    services.reporter.emplace(*services.state, *services.device_api, cfg.disable_reporting, pauses);
    services.store.emplace(cfg, *services.reporter, std::move(*lock));
    return qor::agent::run_agent(qor::agent::Context{cfg, *services.state, *services.device_api,
                                                     *services.reporter, *services.store, pauses,
                                                     env.fail_manifest_fetch});
}

int print_error(const qor::Error& error) {
    const std::string line = "Error: " + error.report() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    qor::platform::prepare_process();
    const auto parsed = qor::config::parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (const auto* exit = std::get_if<qor::config::ParseExit>(&parsed)) {
        // Help, version or a usage error, already written; nothing else has started.
        return exit->status;
    }
    const auto& args = *std::get_if<qor::config::Args>(&parsed);  // the only other outcome
    // SIGTERM and SIGINT become the agent's stop request; this must come
    // before any other thread starts, so that each one inherits the blocked signals.
    std::stop_source stop;
    auto on_signal = qor::platform::StopOnSignal::start(stop);
    if (!on_signal) {
        return print_error(on_signal.error());
    }
    const qor::Pauses pauses(stop.get_token());
    const Environment env{qor::backend::backend_base_url(), qor::backend::manifest_fetch_failure_requested()};
    Services services;
    const qor::Result<int> status = run(args, env, pauses, services);
    if (!status) {
        return print_error(status.error());
    }
    return *status;
}
