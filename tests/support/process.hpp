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
    int exit_code = -1;  // -1 when killed by a signal or timed out
    int signal = 0;
    bool timed_out = false;
    long max_rss_kib = 0;  // peak resident memory, with ProcessOptions::measure_peak_rss
    std::string out;
    std::string err;
};

// What the child gets as its standard error.
enum class StderrMode {
    Captured,    // a pipe read into ProcessResult::err
    ClosedPipe,  // a pipe whose reading end is already closed
    Closed,      // no fd 2 at all
};

struct ProcessOptions {
    StderrMode stderr_mode = StderrMode::Captured;
    bool measure_peak_rss = false;
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
    std::string cwd;
    std::chrono::milliseconds timeout{60000};
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Runs the built `qor` binary.
ProcessResult run_qor(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace qor::test
