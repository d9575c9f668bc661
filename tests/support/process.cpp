/*
 * Forks and executes a program with /dev/null as input and collects its output until both streams
 * end, the time limit passes or the caller's condition fires. A single poll loop drains both
 * streams, so a full pipe on one cannot block the program while the other is being read. run_qor
 * builds on run_process and, on request, puts a peak-memory probe in front of the binary that
 * reports through a temporary file.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace qor::test {

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const ProcessOptions& options) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these descriptors out of the program; dup2 in the child clears the flag
    // on the copies that become fd 1 and 2.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // With its reading end closed, a write to this pipe raises SIGPIPE, or fails with EPIPE where
    // the signal is ignored.
    int dead_pipe[2];
    if (::pipe2(dead_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    ::close(dead_pipe[0]);
    int pty_master = -1;
    int pty_slave = -1;
    if (options.stderr_mode == StderrMode::Terminal) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = kTerminalColumns;
        if (::openpty(&pty_master, &pty_slave, nullptr, nullptr, &size) != 0) {
            throw std::runtime_error("openpty failed");
        }
        ::fcntl(pty_master, F_SETFD, FD_CLOEXEC);
        ::fcntl(pty_slave, F_SETFD, FD_CLOEXEC);
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        const int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        // Ignored signals stay ignored across exec; the agent must cope with
        // the default disposition it gets on a device.
        ::signal(SIGPIPE, SIG_DFL);
        if (options.stderr_mode == StderrMode::ClosedPipe) {
            ::dup2(dead_pipe[1], 2);
        } else if (options.stderr_mode == StderrMode::Closed) {
            ::close(2);
        } else if (options.stderr_mode == StderrMode::Terminal) {
            ::dup2(pty_slave, 2);
        }
        // 127 also stands for a failed execv, so the caller sees both as an ordinary exit code.
        // _exit skips the exit handlers and stdio buffers inherited from the parent.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
            ::_exit(127);
        }
        for (const auto& [name, value] : options.env) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(dead_pipe[1]);
    if (pty_master >= 0) {
        // Once the child closes its end, reading the terminal fails with EIO.
        ::close(pty_slave);
        ::close(err_pipe[0]);
        // The loop below reads the terminal as if it were the stderr pipe. In the ClosedPipe and
        // Closed modes that pipe loses its last writer at exec, so `err` ends at once and stays
        // empty.
        err_pipe[0] = pty_master;
    }

    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    std::optional<std::chrono::steady_clock::time_point> signalled_at;
    // Runs until both streams have ended, not until the program exits: a descendant that inherited
    // a stream keeps the loop going, at most to the deadline.
    while (open_count > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            ::kill(pid, SIGKILL);
            break;
        }
        if (!signalled_at && options.kill_when && options.kill_when()) {
            ::kill(pid, options.kill_signal);
            // Output still in the pipes is not collected after SIGKILL.
            if (options.kill_signal == SIGKILL) {
                break;
            }
            // Any other signal: the program ends in its own time.
            signalled_at = std::chrono::steady_clock::now();
        }
        // While kill_when is pending, poll wakes at least every 10 ms to ask it again: with 60000
        // ms left it waits 10. Once the signal is sent, or without a condition, it waits for all
        // the time left.
        const auto wait =
            options.kill_when && !signalled_at ? std::min<std::int64_t>(left.count(), 10) : left.count();
        const int n = ::poll(fds, 2, static_cast<int>(wait));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP can arrive with data still buffered, so it leads to a read as well, and a
            // stream counts as ended when read returns nothing.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buf[65536];
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r <= 0) {
                ::close(fds[i].fd);
                // poll skips negative descriptors, so the finished stream stays in the array
                // without being reported again.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buf, static_cast<std::size_t>(r));
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) {
            ::close(f.fd);
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (signalled_at) {
        result.after_signal = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - *signalled_at);
    }
    // A timed-out run keeps exit code -1 even if the program managed to exit just before the kill.
    if (WIFEXITED(status) && !result.timed_out) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

ProcessResult run_qor(const std::vector<std::string>& args, const ProcessOptions& options) {
    if (!options.measure_peak_rss) {
        return run_process(QOR_BINARY, args, options);
    }
    // mkstemp fills in the X's in place, so the array has to be writable. The file is created to
    // reserve the name, and the probe gets that name as its first argument, before the binary and
    // its arguments.
    char report[] = "/tmp/qor-peak-rss-XXXXXX";
    const int fd = ::mkstemp(report);
    if (fd < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    ::close(fd);
    std::vector<std::string> probe_args = {report, QOR_BINARY};
    probe_args.insert(probe_args.end(), args.begin(), args.end());
    ProcessResult result = run_process(QOR_PEAK_RSS, probe_args, options);
    std::ifstream in(report);
    if (!(in >> result.max_rss_kib)) {
        result.max_rss_kib = 0;
    }
    in.close();
    ::unlink(report);
    return result;
}

ProcessOptions traced_options() {
    ProcessOptions options;
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // Sanitizer options are separated by colons and a later one wins, so appending keeps the
    // caller's settings and still turns the leak check off.
    options.env["ASAN_OPTIONS"] = std::string(sanitizer != nullptr ? sanitizer : "") + ":detect_leaks=0";
    return options;
}

}  // namespace qor::test
