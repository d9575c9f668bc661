/*
 * Runs a program to its end and hands back its output and wait status, for scripts and for
 * commands with arguments. Both entry points go through spawn_and_wait, which makes two pipes,
 * prepares the child's descriptors, signals and environment, starts it, drains the pipes and then
 * reaps it. The order matters: the parent's write ends must be closed before draining, and the
 * wait comes after the pipes are done. run_script turns any status but exit 0 into an error, while
 * run_capture reports the status as data.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::platform {
namespace {

// Owns a spawn object that needs a destroy call, but only once its init has succeeded: the caller
// marks it ready after that, so an early return never destroys an uninitialised value. Copying is
// deleted because two copies would destroy the same contents twice.
template <class T, int (*Destroy)(T*)>
class SpawnObject {
public:
    SpawnObject() = default;
    SpawnObject(const SpawnObject&) = delete;
    SpawnObject& operator=(const SpawnObject&) = delete;
    ~SpawnObject() {
        if (ready_) {
            Destroy(&value_);
        }
    }
    T* get() { return &value_; }
    void mark_ready() { ready_ = true; }

private:
    T value_{};
    bool ready_ = false;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, &posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, &posix_spawnattr_destroy>;

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends above 2, so that placing the write end on stdout or stderr in
// the child can never overwrite the other pipe.
Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(last_os_error());
    }
    Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (UniqueFd* end : {&p.read, &p.write}) {
        // With descriptors 0 and 1 closed in this process, pipe2 may return exactly those;
        // F_DUPFD_CLOEXEC then gives the lowest free number from 3 up, with close-on-exec still
        // set.
        if (end->get() <= 2) {
            const int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
            if (moved < 0) {
                return std::unexpected(last_os_error());
            }
            end->reset(moved);
        }
    }
    return p;
}

struct Finished {
    int wait_status = 0;
    std::string out;
    std::string err;
};

// Reads both pipes until both reach end of file; polling both keeps a child
// that fills one pipe while we wait on the other from blocking forever.
Result<void> drain(UniqueFd& out_fd, UniqueFd& err_fd, std::string& out, std::string& err) {
    std::array<pollfd, 2> fds{pollfd{out_fd.get(), POLLIN, 0}, pollfd{err_fd.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&out, &err};
    char buf[65536];
    int open_count = 2;
    while (open_count > 0) {
        // There is no timeout. End of file arrives only when every holder of a write end has
        // closed it, so a background process that inherited the script's stdout prolongs this
        // wait.
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_os_error());
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            // Tests for any event, not just POLLIN: a pipe closed without data reports POLLHUP
            // alone, and the read below must still run to see the end of file.
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n < 0) {
                return std::unexpected(last_os_error());
            }
            if (n == 0) {
                // poll skips entries with a negative descriptor, so a finished pipe no longer
                // wakes the loop while the other is still open.
                fds[i].fd = -1;
                --open_count;
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
    return {};
}

Result<int> wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            // Without a status (e.g. SIGCHLD ignored) success cannot be told apart.
            return std::unexpected(last_os_error());
        }
    }
    return status;
}

// Starts argv[0] (PATH search when it has no slash) with stdin from
// /dev/null, only descriptors 0-2 open and default signal handling, then
// collects its output and waits for it. The error is the OS error of a
// start that failed, exec included.
// `env` is added to this process's environment, replacing a variable of the same name.
std::vector<std::string> child_environment(const Environment& env) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view var(*e);
        // The name ends at the first '='. With PATH given in `env`, the inherited "PATH=/bin" is
        // dropped here and the new value appended below, so the child sees one PATH.
        const std::string_view name = var.substr(0, var.find('='));
        const bool replaced = std::ranges::any_of(env, [&](const auto& kv) { return kv.first == name; });
        if (!replaced) {
            vars.emplace_back(var);
        }
    }
    for (const auto& [name, value] : env) {
        std::string var = name;
        var += '=';
        var += value;
        vars.push_back(std::move(var));
    }
    return vars;
}

// `argv` must not be empty, since argv[0] is used unchecked: run_capture tests for that and
// run_script passes exactly one element.
Result<Finished> spawn_and_wait(const std::vector<std::string>& argv, const Environment& env = {}) {
    auto out_pipe = make_pipe();
    if (!out_pipe) {
        return std::unexpected(out_pipe.error());
    }
    auto err_pipe = make_pipe();
    if (!err_pipe) {
        return std::unexpected(err_pipe.error());
    }

    FileActions actions;
    if (const int rc = posix_spawn_file_actions_init(actions.get()); rc != 0) {
        return std::unexpected(os_error(rc));
    }
    actions.mark_ready();
    int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) {
        // The child performs these actions in the order they were added. dup2 leaves the copies on
        // 1 and 2 without close-on-exec, so they survive the exec; closing from 3 up has to come
        // last because the pipe ends being copied are there.
        rc = posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), 1);
    }
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), 2);
    }
    if (rc == 0) {
        // Descriptors some library opened without close-on-exec stay here.
        rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
    }
    if (rc != 0) {
        return std::unexpected(os_error(rc));
    }

    SpawnAttr attr;
    if (rc = posix_spawnattr_init(attr.get()); rc != 0) {
        return std::unexpected(os_error(rc));
    }
    attr.mark_ready();
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // Blocked and ignored signals are inherited through exec. Without both flags, a script started
    // while this process blocks SIGTERM or ignores SIGPIPE would do the same.
    rc = posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) {
        rc = posix_spawnattr_setsigmask(attr.get(), &none);
    }
    if (rc == 0) {
        rc = posix_spawnattr_setsigdefault(attr.get(), &all);
    }
    if (rc != 0) {
        return std::unexpected(os_error(rc));
    }

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        // The pointers refer to the strings in `argv`, which outlive the spawn call; the cast only
        // satisfies the char* signature.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    std::vector<std::string> vars;
    std::vector<char*> envp;
    if (!env.empty()) {
        // `vars` is complete before pointers into it are taken, and must not change until the
        // spawn call has returned.
        vars = child_environment(env);
        for (std::string& v : vars) {
            envp.push_back(v.data());
        }
        envp.push_back(nullptr);
    }
    pid_t pid = 0;
    rc = posix_spawnp(&pid, argv[0].c_str(), actions.get(), attr.get(), args.data(),
                      env.empty() ? environ : envp.data());
    // While this process holds a write end, the read side never reaches end of file and drain
    // would not return.
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (rc != 0) {
        return std::unexpected(os_error(rc));
    }

    Finished done;
    auto drained = drain(out_pipe->read, err_pipe->read, done.out, done.err);
    // Closing the read ends before waiting matters when drain failed: a child still writing then
    // gets SIGPIPE or EPIPE instead of blocking on a full pipe. The child is reaped before either
    // error is returned, so no zombie is left.
    out_pipe->read.reset();
    err_pipe->read.reset();
    auto status = wait_for(pid);
    if (!drained) {
        return std::unexpected(drained.error());
    }
    if (!status) {
        return std::unexpected(status.error());
    }
    done.wait_status = *status;
    return done;
}

// Takes the raw wait status: 256 is a normal exit and gives "1", 9 gives "signal 9 (SIGKILL)". A
// signal without an abbreviation shows its number alone.
std::string status_text(int wait_status) {
    if (WIFSIGNALED(wait_status)) {
        const int sig = WTERMSIG(wait_status);
        const char* abbrev = ::sigabbrev_np(sig);
        if (abbrev == nullptr) {
            return fmt::format("signal {}", sig);
        }
        return fmt::format("signal {} (SIG{})", sig, abbrev);
    }
    return fmt::format("{}", WEXITSTATUS(wait_status));
}

std::string quoted_output(const std::string& bytes) {
    // Output that is not valid UTF-8 is shown as an empty quoted string, not in part.
    return quoted(is_utf8(bytes) ? bytes : "");
}

}  // namespace

Result<void> run_script(const std::optional<std::string>& script) {
    return run_script(script, {});
}

Result<void> run_script(const std::optional<std::string>& script, const Environment& env) {
    if (!script) {
        return {};
    }
    QOR_INFO("qor::common", "Executing: {}", *script);
    // The whole string is the program name: spaces in it do not separate arguments.
    auto done = spawn_and_wait({*script}, env);
    if (!done) {
        return fail("Can't execute script: " + done.error().message());
    }
    if (WIFEXITED(done->wait_status) && WEXITSTATUS(done->wait_status) == 0) {
        return {};
    }
    return fail(fmt::format("script: {}\nstatus: {}\nstdout: {}\nstderr: {}", *script,
                            status_text(done->wait_status), quoted_output(done->out),
                            quoted_output(done->err)));
}

Result<Captured> run_capture(const std::vector<std::string>& argv) {
    if (argv.empty()) {
        return fail("Can't execute an empty command");
    }
    auto done = spawn_and_wait(argv);
    if (!done) {
        return fail(fmt::format("Can't execute {}: {}", argv[0], done.error().message()));
    }
    // A non-zero exit or a signal is still a successful result here; the caller has to look at
    // exit_status and signal.
    Captured result;
    if (WIFSIGNALED(done->wait_status)) {
        result.exit_status = -1;
        result.signal = WTERMSIG(done->wait_status);
    } else {
        result.exit_status = WEXITSTATUS(done->wait_status);
    }
    result.out = std::move(done->out);
    result.err = std::move(done->err);
    return result;
}

}  // namespace qor::platform
