// Child processes: `run_script` (one program path, no arguments, no shell,
// PATH search for a bare name, stdin from nothing, stdout+stderr captured)
// and `run_capture` for commands with arguments.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace qor::platform {

// Absent script: success. Otherwise runs it and waits; errors:
// "Can't execute script: {os error}" or the four-line
// "script: ...\nstatus: ...\nstdout: \"...\"\nstderr: \"...\"".
// A program ended by a signal shows "status: signal 9 (SIGKILL)".
[[nodiscard]] Result<void> run_script(const std::optional<std::string>& script);

// Variables added to the child's environment (name, value).
using Environment = std::vector<std::pair<std::string, std::string>>;
// The same, with `env` added to the environment the script inherits.
[[nodiscard]] Result<void> run_script(const std::optional<std::string>& script, const Environment& env);

struct Captured {
    int exit_status = 0;  // -1 when ended by a signal
    int signal = 0;       // the ending signal, or 0
    std::string out;
    std::string err;
};

// Runs `argv[0]` (PATH search) with arguments; error when it cannot start.
[[nodiscard]] Result<Captured> run_capture(const std::vector<std::string>& argv);

}  // namespace qor::platform
