// Entry point: command line, configuration, logging, then the agent. The
// process ends here only: a final error becomes the "Error: " line and exit
// status 1.
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent.hpp"
#include "config/cli.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "platform/exit.hpp"
#include "platform/fs.hpp"
#include "platform/process_setup.hpp"

namespace {

// An atomic save cut short leaves its temporary file, which may hold the
// device token; nothing else would ever remove it.
void remove_interrupted_saves(const std::string& persistent_directory) {
    static constexpr std::string_view kOwnFiles[] = {"state.json", "manifest.current", "manifest.tentative",
                                                     "install.journal"};
    qor::platform::remove_temp_files(persistent_directory, kOwnFiles);
}

// The exit status of a run that ended as planned, or the error that ends it.
qor::Result<int> run(const qor::config::Args& args) {
    auto config = qor::config::load_config(args);
    if (!config) {
        return std::unexpected(std::move(config.error()));
    }
    const auto level = qor::log::parse_level((*config)->cli.log_level);
    if (!level) {
        return qor::fail("Unable to parse log level");
    }
    qor::log::set_max_level(*level);
    if ((*config)->cli.log_file) {
        qor::log::open_log_file(*(*config)->cli.log_file);
    }
    remove_interrupted_saves((*config)->persistent_directory);
    return qor::agent::run_agent();
}

}  // namespace

int main(int argc, char** argv) {
    qor::platform::prepare_process();
    const auto parsed = qor::config::parse_command_line(std::vector<std::string>(argv, argv + argc));
    if (const auto* exit = std::get_if<qor::config::ParseExit>(&parsed)) {
        // Help, version or a usage error, already written; nothing else has started.
        return exit->status;
    }
    const qor::Result<int> status = run(std::get<qor::config::Args>(parsed));
    if (!status) {
        const std::string line = "Error: " + status.error().report() + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
    // The reporting and MQTT threads may still be running: end the process
    // without destroying the state they read.
    qor::platform::exit_process(status.value_or(1));
}
