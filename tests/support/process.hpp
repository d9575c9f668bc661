// Runs a program for tests: arguments, extra environment, working directory,
// captured stdout/stderr and exit status, with a time limit.
#pragma once

#include <chrono>
#include <csignal>
#include <functional>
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
    // From ProcessOptions::kill_signal (other than SIGKILL) to the program's end.
    std::optional<std::chrono::milliseconds> after_signal;
    std::string out;
    std::string err;
};

// What the child gets as its standard error.
enum class StderrMode {
    Captured,    // a pipe read into ProcessResult::err
    ClosedPipe,  // a pipe whose reading end is already closed
    Closed,      // no fd 2 at all
    // A pseudo-terminal of kTerminalColumns columns, read into
    // ProcessResult::err; the terminal turns each line feed into CR LF.
    Terminal,
};

inline constexpr unsigned short kTerminalColumns = 100;

struct ProcessOptions {
    StderrMode stderr_mode = StderrMode::Captured;
    bool measure_peak_rss = false;
    std::map<std::string, std::optional<std::string>> env;  // nullopt removes a variable
    std::string cwd;
    std::chrono::milliseconds timeout{60000};
    // Polled while the program runs; once it returns true the program is
    // sent `kill_signal`: SIGKILL ends it at once (ProcessResult::signal
    // tells), any other is sent once and the program ends in its own time.
    std::function<bool()> kill_when;
    int kill_signal = SIGKILL;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options = {});

// Options for a program run under strace: a sanitized build's leak check
// cannot run under ptrace and would fail the exit.
ProcessOptions traced_options();

// Runs the built `qor` binary.
ProcessResult run_qor(const std::vector<std::string>& args, const ProcessOptions& options = {});

}  // namespace qor::test
