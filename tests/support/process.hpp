// Runs a program for tests: arguments, extra environment, working directory,
// captured stdout/stderr and exit status, with a time limit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qor::test {

struct ProcessResult {
    int exit_code = -1;   // -1 when killed by a signal or timed out
    int signal = 0;
    bool timed_out = false;
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
    std::string cwd;
    std::chrono::milliseconds timeout{60000};
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Runs the built `qor` binary.
ProcessResult run_qor(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace qor::test
