// The command line: three options and the optional `install` subcommand.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qor::config {

struct InstallCommand {
    std::string manifest_path;
};

struct Args {
    std::optional<InstallCommand> command;
    std::string config = "config.json";
    std::string log_level = "error";
    std::optional<std::string> log_file;
};

// "Args { command: ..., config: ..., log_level: ..., log_file: ... }"
[[nodiscard]] std::string to_debug_string(const Args& args);

// Outcome of parsing: the arguments, or a request to exit at once after the
// given text was written to stdout (help, version: status 0) or stderr
// (usage error: status 2).
struct ParseExit {
    int status;
};
using ParseOutcome = std::variant<Args, ParseExit>;

// Parses argv; help/version/usage output is written here, and the caller
// ends the process with the status.
[[nodiscard]] ParseOutcome parse_command_line(const std::vector<std::string>& argv);

}  // namespace qor::config
