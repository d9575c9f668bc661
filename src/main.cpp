// Entry point: configuration, logging, then the agent; a final error becomes
// the "Error: " line and exit status 1.
#include <cstdio>
#include <string>
#include <vector>

#include "agent/agent.hpp"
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

qor::Error run(const std::vector<std::string>& argv) {
    auto config = qor::config::load_config(argv);
    if (!config) {
        return std::move(config.error());
    }
    const auto level = qor::log::parse_level((*config)->cli.log_level);
    if (!level) {
        return qor::Error("Unable to parse log level");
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
    const qor::Error error = run(std::vector<std::string>(argv, argv + argc));
    const std::string line = "Error: " + error.report() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // The reporting and MQTT threads may still be running: end the process
    // without destroying the state they read.
    qor::platform::exit_process(1);
}
