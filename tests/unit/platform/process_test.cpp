/*
 * Runs small shell scripts as real child processes and checks what run_script and run_capture make
 * of them. run_script yields success or one error text holding the path, status and both output
 * streams, while run_capture hands back the raw output with the exit status or signal. The cases
 * cover failures to start, lookup through PATH, what the child inherits, and output larger than a
 * pipe can hold.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qor::platform {
namespace {

using test::TempDir;

// Puts the body behind an interpreter line and sets the execute bits, because the file is started
// directly and not handed to a shell. Returns the full path.
std::string executable(const TempDir& dir, const std::string& name, const std::string& body) {
    const std::string path = dir.write(name, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The framework builds a new fixture for each test, so each one begins with its own directory and
// log capture.
class ProcessTest : public ::testing::Test {
protected:
    TempDir dir;
    test::LogCapture logs;
};

TEST_F(ProcessTest, AbsentScriptSucceedsSilently) {
    EXPECT_TRUE(run_script(std::nullopt).has_value());
    EXPECT_TRUE(logs.records().empty());
}

TEST_F(ProcessTest, SuccessLogsTheScriptAndDiscardsOutput) {
    const std::string script = executable(dir, "ok.sh", "echo out; echo err >&2; exit 0\n");
    ASSERT_TRUE(run_script(script).has_value());
    // Exactly one record, so neither "out" nor "err" from the script reached the log.
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_EQ(logs.records()[0].level, log::Level::Info);
    EXPECT_EQ(logs.records()[0].target, "qor::common");
    EXPECT_EQ(logs.records()[0].message, "Executing: " + script);
}

TEST_F(ProcessTest, FailureShowsStatusAndQuotedStreams) {
    struct Case {
        const char* body;
        const char* status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"exit 3\n", "3", "\"\"", "\"\""},
        {"echo ok\nexit 1\n", "1", "\"ok\\n\"", "\"\""},
        {"printf 'a\\r\\n\\t\"q\\\\x' ; printf 'e\\001\\000' >&2; exit 255\n", "255",
         "\"a\\r\\n\\t\\\"q\\\\x\"", "\"e\\u{1}\\0\""},
        // Single quotes and printable non-ASCII pass unchanged.
        {"printf \"it's \\303\\251\"; exit 2\n", "2", "\"it's \xC3\xA9\"", "\"\""},
        // A stream that is not UTF-8 is shown empty; the other is kept.
        {"printf 'x\\377y'; printf 'fine' >&2; exit 4\n", "4", "\"\"", "\"fine\""},
        {"kill -9 $$\n", "signal 9 (SIGKILL)", "\"\"", "\"\""},
        {"kill -TERM $$\n", "signal 15 (SIGTERM)", "\"\"", "\"\""},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string script = executable(dir, "s" + std::to_string(i++) + ".sh", c.body);
        auto r = run_script(script);
        ASSERT_FALSE(r.has_value()) << c.body;
        EXPECT_EQ(r.error().message(),
                  "script: " + script + "\nstatus: " + c.status + "\nstdout: " + c.out + "\nstderr: " + c.err)
            << c.body;
        // A script that ran and failed has its whole story in the message, so no cause is
        // attached.
        EXPECT_EQ(r.error().cause(), nullptr);
    }
}

TEST_F(ProcessTest, StartFailuresCarryTheOsError) {
    // Has the execute bits but no interpreter line, which the kernel rejects with ENOEXEC.
    const std::string plain = dir.write("plain.txt", "not a program\n");
    ::chmod(plain.c_str(), 0755);
    const std::string not_exec = executable(dir, "noexec.sh", "exit 0\n");
    ::chmod(not_exec.c_str(), 0644);
    executable(dir, "prog", "exit 0\n");
    struct Case {
        std::string script;
        const char* os_error;
    };
    // All of these fail before any script code runs, so the message carries the system's error and
    // no status or streams. A directory gives EACCES even for root.
    const Case cases[] = {
        {dir.file("missing"), "No such file or directory (os error 2)"},
        {"qor-no-such-program-anywhere", "No such file or directory (os error 2)"},
        // Blanks are part of the program path; nothing is split off as an argument.
        {dir.file("prog") + " arg", "No such file or directory (os error 2)"},
        // No shell falls in for a file without an interpreter line.
        {plain, "Exec format error (os error 8)"},
        {dir.path(), "Permission denied (os error 13)"},
    };
    for (const Case& c : cases) {
        auto r = run_script(c.script);
        ASSERT_FALSE(r.has_value()) << c.script;
        EXPECT_EQ(r.error().message(), std::string("Can't execute script: ") + c.os_error) << c.script;
    }
    // Root may execute files without any execute bit; others get EACCES.
    auto r = run_script(not_exec);
    if (::geteuid() != 0) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "Can't execute script: Permission denied (os error 13)");
    }
}

TEST_F(ProcessTest, BareNameIsFoundThroughPath) {
    executable(dir, "bin/qor-test-tool", "echo found; exit 7\n");
    const char* old = std::getenv("PATH");
    // Copied before setenv runs, because the pointer from getenv may no longer be valid after the
    // variable changes.
    const std::string saved = old != nullptr ? old : "";
    ::setenv("PATH", (dir.file("bin") + ":" + saved).c_str(), 1);
    // PATH is put back straight after this call and ahead of the assertions: a failed ASSERT
    // leaves the test at once and would leak the changed PATH into later tests.
    auto r = run_script("qor-test-tool");
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "script: qor-test-tool\nstatus: 7\nstdout: \"found\\n\"\nstderr: \"\"");
}

TEST_F(ProcessTest, ChildSeesNullStdinAndNoInheritedDescriptors) {
    // A descriptor deliberately left without close-on-exec must still not reach the child.
    const int leaked = ::open(dir.write("leak", "x").c_str(), O_RDONLY);
    // A number below 3 would be one of the standard streams, which the child has open anyway, and
    // the check for it would prove nothing.
    ASSERT_GE(leaked, 3);
    // Each exit code names the check that failed: 10 for stdin not being /dev/null, 11 for stdin
    // delivering a line, 12 for the descriptor still being open in the shell.
    const std::string script = executable(dir, "check.sh",
                                          "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 10\n"
                                          "read line && exit 11\n"
                                          "[ -e /proc/$$/fd/" +
                                              std::to_string(leaked) +
                                              " ] && exit 12\n"
                                              "exit 0\n");
    auto r = run_script(script);
    ::close(leaked);
    // The message is evaluated only when the expectation fails, which is when r holds an error.
    EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // All of stderr comes first, far beyond a pipe's buffer, then stdout.
    const std::string script = executable(dir, "big.sh",
                                          "head -c 6000000 /dev/zero | tr '\\000' e >&2\n"
                                          "head -c 5000000 /dev/zero | tr '\\000' o\n"
                                          "head -c 3000000 /dev/zero | tr '\\000' f >&2\n"
                                          "exit 1\n");
    // Both pipes have to be drained side by side. Reading stdout to its end first would hang, as
    // the child would block on a full stderr pipe and never get to write stdout.
    auto captured = run_capture({script});
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_EQ(captured->exit_status, 1);
    EXPECT_EQ(captured->out, std::string(5000000, 'o'));
    EXPECT_EQ(captured->err, std::string(6000000, 'e') + std::string(3000000, 'f'));

    auto r = run_script(script);
    ASSERT_FALSE(r.has_value());
    const std::string& text = r.error().message();
    // Compares lengths only, so a failure doesn't print megabytes. 14000000 is 5000000 bytes of
    // stdout plus 6000000 and 3000000 of stderr; plain letters need no escaping and add nothing.
    EXPECT_EQ(text.size(), std::string("script: ").size() + script.size() +
                               std::string("\nstatus: 1\nstdout: \"\"\nstderr: \"\"").size() + 14000000);
}

TEST_F(ProcessTest, RunCapturePassesArgumentsAndReportsSignals) {
    // With sh -c, the first word after the command text becomes $0 and the next $1. "first arg"
    // arriving whole shows that arguments aren't split at blanks.
    auto echo = run_capture({"sh", "-c", "printf '%s|%s' \"$0\" \"$1\"; exit 5", "first arg", "second"});
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->out, "first arg|second");
    EXPECT_EQ(echo->exit_status, 5);
    EXPECT_EQ(echo->signal, 0);

    auto killed = run_capture({"sh", "-c", "kill -9 $$"});
    ASSERT_TRUE(killed.has_value());
    // -1 marks a child that did not exit by itself; signal then holds the number. After a normal
    // exit, as above, signal is 0.
    EXPECT_EQ(killed->exit_status, -1);
    EXPECT_EQ(killed->signal, 9);

    auto missing = run_capture({"qor-no-such-program-anywhere", "-a"});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(),
              "Can't execute qor-no-such-program-anywhere: No such file or directory (os error 2)");
    // An empty argument list names no program and is reported as an error.
    EXPECT_FALSE(run_capture({}).has_value());
}

}  // namespace
}  // namespace qor::platform
