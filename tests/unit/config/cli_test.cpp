/*
 * Pins what parse_command_line does with accepted command lines and with those that end the
 * program. The function returns a variant, so each test asserts which alternative it holds before
 * reading it with std::get. Accepted lines are compared through to_debug_string, and the others by
 * exit status and printed text. Both tables build their input with argv_of. The second test
 * captures stdout and stderr around each call, because help and error text is printed during
 * parsing.
 */
#include "config/cli.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::config {
namespace {

// Puts the program name first, so argv_of({}) gives one element, as when the program is started
// without arguments.
std::vector<std::string> argv_of(std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"qor"};
    argv.insert(argv.end(), args);
    return argv;
}

TEST(CommandLine, ParsesOptionsAndInstall) {
    // Each expected string spells the whole Args value, so a case also proves that options it
    // leaves out keep their defaults. The four spellings of the config option must agree. After
    // "--" an argument that starts with a dash is a plain manifest path, and the debug form
    // escapes its quote.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {argv_of({}), R"(Args { command: None, config: "config.json", log_level: "error", log_file: None })"},
        {argv_of({"-c", "a.json"}),
         R"(Args { command: None, config: "a.json", log_level: "error", log_file: None })"},
        {argv_of({"--config", "a.json"}),
         R"(Args { command: None, config: "a.json", log_level: "error", log_file: None })"},
        {argv_of({"--config=a.json"}),
         R"(Args { command: None, config: "a.json", log_level: "error", log_file: None })"},
        {argv_of({"-ca.json"}),
         R"(Args { command: None, config: "a.json", log_level: "error", log_file: None })"},
        {argv_of({"--log-level", "DEBUG", "--log-file=/tmp/q.log"}),
         R"(Args { command: None, config: "config.json", log_level: "DEBUG", log_file: Some("/tmp/q.log") })"},
        {argv_of({"--log-level", "off"}),
         R"(Args { command: None, config: "config.json", log_level: "off", log_file: None })"},
        {argv_of({"install", "https://example.com/m.json"}),
         R"(Args { command: Some(Install { manifest_path: "https://example.com/m.json" }), config: "config.json", log_level: "error", log_file: None })"},
        {argv_of({"-c", "c.json", "install", "rel/m.json"}),
         R"(Args { command: Some(Install { manifest_path: "rel/m.json" }), config: "c.json", log_level: "error", log_file: None })"},
        {argv_of({"install", "--", "-odd name\""}),
         R"(Args { command: Some(Install { manifest_path: "-odd name\"" }), config: "config.json", log_level: "error", log_file: None })"},
        // Paths need not be UTF-8.
        {argv_of({"--config", "c\xff.json"}),
         R"(Args { command: None, config: "c\xFF.json", log_level: "error", log_file: None })"},
    };
    for (const auto& [argv, expected] : cases) {
        const ParseOutcome outcome = parse_command_line(argv);
        // ASSERT, since std::get on the wrong alternative would throw. It ends the test, so later
        // rows don't run.
        ASSERT_TRUE(std::holds_alternative<Args>(outcome)) << expected;
        EXPECT_EQ(to_debug_string(std::get<Args>(outcome)), expected);
    }
}

// The status, 0 for help and version or 2 for usage errors, also tells the loop which stream to
// read.
struct ExitCase {
    std::vector<std::string> argv;
    int status;
    std::string first_line;  // of stderr for errors, of stdout otherwise
};

TEST(CommandLine, HelpVersionAndUsageErrorsExit) {
    // An option followed by another option counts as having no value, so "--log-file --config a"
    // blames --log-file. The short and long forms are one option for the repeat check. Top-level
    // options are refused after install.
    const ExitCase cases[] = {
        {argv_of({"--help"}), 0, "Morvane Update Client (QOR) 1.5.0"},
        {argv_of({"-c", "x", "-h"}), 0, "Morvane Update Client (QOR) 1.5.0"},
        {argv_of({"help"}), 0, "Morvane Update Client (QOR) 1.5.0"},
        {argv_of({"-V"}), 0, "Morvane Update Client (QOR) 1.5.0"},
        {argv_of({"install", "-h"}), 0, "qor-install "},
        {argv_of({"help", "install"}), 0, "qor-install "},
        {argv_of({"--bogus"}), 2,
         "error: Found argument '--bogus' which wasn't expected, or isn't valid in this context"},
        {argv_of({"-x"}), 2,
         "error: Found argument '-x' which wasn't expected, or isn't valid in this context"},
        {argv_of({"update"}), 2,
         "error: Found argument 'update' which wasn't expected, or isn't valid in this context"},
        {argv_of({"--config"}), 2,
         "error: The argument '--config <CONFIG>' requires a value but none was supplied"},
        {argv_of({"--log-file", "--config", "a"}), 2,
         "error: The argument '--log-file <LOG_FILE>' requires a value but none was supplied"},
        {argv_of({"-c", "a", "--config", "b"}), 2,
         "error: The argument '--config <CONFIG>' was provided more than once, but cannot be used multiple "
         "times"},
        {argv_of({"install"}), 2, "error: The following required arguments were not provided:"},
        {argv_of({"install", "a", "b"}), 2,
         "error: Found argument 'b' which wasn't expected, or isn't valid in this context"},
        {argv_of({"install", "--config", "a"}), 2,
         "error: Found argument '--config' which wasn't expected, or isn't valid in this context"},
        {argv_of({"--log-level", "de\xff"}), 2, "error: Invalid UTF-8 was detected in one or more arguments"},
        {argv_of({"install", "m\xff"}), 2, "error: Invalid UTF-8 was detected in one or more arguments"},
        {argv_of({"help", "nope"}), 2, "error: The subcommand 'nope' wasn't recognized"},
    };
    for (const auto& c : cases) {
        // Both captures are read back before the first assertion. A failing ASSERT returns at once
        // and would otherwise leave the streams redirected.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const ParseOutcome outcome = parse_command_line(c.argv);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(std::holds_alternative<ParseExit>(outcome)) << c.first_line;
        EXPECT_EQ(std::get<ParseExit>(outcome).status, c.status) << c.first_line;
        const std::string& shown = c.status == 0 ? out : err;
        EXPECT_EQ(shown.substr(0, shown.find('\n')), c.first_line);
        // The other stream must stay empty: help doesn't go to stderr, nor errors to stdout.
        EXPECT_TRUE((c.status == 0 ? err : out).empty()) << c.first_line;
        if (c.status == 2) {
            EXPECT_TRUE(err.ends_with("\n\nFor more information try --help\n")) << err;
        }
    }
}

}  // namespace
}  // namespace qor::config
