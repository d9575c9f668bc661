// Entry point: command line, configuration, logging, then the agent. The
// process ends here only: a final error becomes the "Error: " line and exit
// status 1.
#include <cstdio>
#include <memory>
#include <optional>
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
#include "manifest/history.hpp"
#include "net/device_api.hpp"
#include "platform/exit.hpp"
#include "platform/fs.hpp"
#include "platform/process_setup.hpp"
#include "transaction/store.hpp"

namespace {

// An atomic save cut short leaves its temporary file, which may hold the
// device token; nothing else would ever remove it. Only the agent that
// holds the directory's lock may: another one's saves may be under way.
void remove_interrupted_saves(const std::string& persistent_directory) {
    static constexpr std::string_view kOwnFiles[] = {"state.json", "manifest.current", "manifest.tentative",
                                                     qor::transaction::kRecordName,
                                                     qor::manifest::kHistoryFile};
    qor::platform::remove_temp_files(persistent_directory, kOwnFiles);
}

// The two environment variables, read once at start.
struct Environment {
    std::string backend_url;
    bool fail_manifest_fetch = false;
};

// What the agent works with, built once by `run`.
struct Services {
    qor::config::Config config;
    std::unique_ptr<qor::config::Persist> state;
    std::optional<qor::net::DeviceApi> device_api;
    std::optional<qor::backend::Reporter> reporter;
    std::optional<qor::transaction::ReleaseStore> store;
};

// The exit status of a run that ended as planned, or the error that ends it.
qor::Result<int> run(const qor::config::Args& args, const Environment& env, Services& services) {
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
    remove_interrupted_saves(cfg.persistent_directory);
    const qor::net::DeviceApi unenrolled(env.backend_url, cfg.network_timeout);
    auto state =
        qor::config::init_state(cfg, [&unenrolled](const std::string& token, const std::string& name) {
            return qor::backend::enroll(unenrolled, token, name);
        });
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    services.state = std::move(*state);
    const qor::config::Persist& st = *services.state;
    services.device_api.emplace(unenrolled.with_credentials({st.device_id, st.device_token}));
    services.reporter.emplace(*services.state, *services.device_api, cfg.disable_reporting);
    services.store.emplace(cfg, *services.reporter, std::move(*lock));
    return qor::agent::run_agent(qor::agent::Context{cfg, *services.state, *services.device_api,
                                                     *services.reporter, *services.store,
                                                     env.fail_manifest_fetch});
}

}  // namespace

int main(int argc, char** argv) {
    qor::platform::prepare_process();
    const auto parsed = qor::config::parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (const auto* exit = std::get_if<qor::config::ParseExit>(&parsed)) {
        // Help, version or a usage error, already written; nothing else has started.
        return exit->status;
    }
    const Environment env{qor::backend::backend_base_url(), qor::backend::manifest_fetch_failure_requested()};
    // Never destroyed: main ends the process below without returning, while
    // the reporting thread still uses the state.
    Services services;
    const qor::Result<int> status = run(std::get<qor::config::Args>(parsed), env, services);
    if (!status) {
        const std::string line = "Error: " + status.error().report() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // The reporting and MQTT threads may still be running: end the process
    // without destroying the state they read.
    qor::platform::exit_process(status.value_or(1));
}
