// The real binary: command line, configuration errors, logging and the
// state file, as a user sees them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

using test::run_qor;

// A key entry without a scheme prefix. The valid configurations below name a manifest file that is
// never written, so the key has to parse but no signature is checked with it.
constexpr std::string_view kKey = "RWRVBn8u9fykbimMdM37jMucdoeqOKGYPUfNqEqWC0h+3MY3PtYLxALA";

// Compared byte for byte with the program's output, so the space before the line break after
// "backend." counts. The text is a format string with one placeholder for QOR_DOCS_URL; a literal
// brace added to it would have to be doubled.
const std::string kHelp = fmt::format(
    "Morvane Update Client (QOR) 1.5.0\n"
    "QOR is responsible for downloading, verifying, and applying file updates & root filesystem updates to "
    "embedded platforms, as well as managing all communications with Morvane's backend. \n"
    "\n"
    "Refer to {} for more information\n"
    "\n"
    "USAGE:\n"
    "    qor [OPTIONS] [SUBCOMMAND]\n"
    "\n"
    "OPTIONS:\n"
    "    -c, --config <CONFIG>          Set configuration file path. [default: config.json]\n"
    "        --log-level <LOG_LEVEL>    Set logging level. Possible values are 'trace', 'info', 'warn', and "
    "'error'. [default: error]\n"
    "        --log-file <LOG_FILE>      Set optional log file path.\n"
    "    -h, --help                     Print help information\n"
    "    -V, --version                  Print version information\n"
    "\n"
    "SUBCOMMANDS:\n"
    "    help       Print this message or the help of the given subcommand(s)\n"
    "    install    Install a manifest from a local file or a URL\n",
    QOR_DOCS_URL);

// Also compared exactly: the spaces after "qor-install" and after "<MANIFEST_PATH>" in the ARGS
// part belong to the expected output, and an editor that trims line ends would break the test.
const std::string kInstallHelp =
    "qor-install \n"
    "Install a manifest from a local file or a URL\n"
    "\n"
    "USAGE:\n"
    "    qor install <MANIFEST_PATH>\n"
    "\n"
    "ARGS:\n"
    "    <MANIFEST_PATH>    \n"
    "\n"
    "OPTIONS:\n"
    "    -h, --help    Print help information\n";

// The long option, the short option and the help subcommand must print identical text, and "help
// install" must equal "install --help".
TEST(CliBinary, HelpAndVersionOnStdout) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--help"}, kHelp},
        {{"-h"}, kHelp},
        {{"help"}, kHelp},
        {{"--version"}, "Morvane Update Client (QOR) 1.5.0\n"},
        {{"-V"}, "Morvane Update Client (QOR) 1.5.0\n"},
        {{"install", "--help"}, kInstallHelp},
        {{"help", "install"}, kInstallHelp},
    };
    for (const auto& [args, expected] : cases) {
        const auto r = run_qor(args);
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.out, expected) << args[0];
        // Nothing may be written to stderr, so the output can be piped without stray lines.
        EXPECT_EQ(r.err, "") << args[0];
    }
}

// Usage errors end with status 2, while the configuration errors further down end with status 1. A
// calling script can tell the two apart.
TEST(CliBinary, UsageErrorsOnStderrWithStatus2) {
    auto r = run_qor({"--bogus"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: Found argument '--bogus' which wasn't expected, or isn't valid in this context\n"
              "\n"
              "USAGE:\n"
              "    qor [OPTIONS] [SUBCOMMAND]\n"
              "\n"
              "For more information try --help\n");

    // The usage line here is that of the subcommand and not the general one shown for an unknown
    // option.
    r = run_qor({"install"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err,
              "error: The following required arguments were not provided:\n"
              "    <MANIFEST_PATH>\n"
              "\n"
              "USAGE:\n"
              "    qor install <MANIFEST_PATH>\n"
              "\n"
              "For more information try --help\n");

    // An option without its value, an unknown subcommand, and a value holding the byte 0xff, which
    // cannot occur in UTF-8. The first element spells out its type because the bare braces after
    // it take theirs from it. Only the "error: " prefix is compared for these.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--config"}, {"frobnicate"}, {"--log-level", "\xff"}}) {
        r = run_qor(args);
        EXPECT_EQ(r.exit_code, 2) << args[0];
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

// A configuration directory with a valid configuration that takes its
// manifest from a local file, so a run never reaches the network.
class ConfigBinary : public testing::Test {
protected:
    test::TempDir dir;

    // Doubled braces are literal braces for fmt. The extra text lands just before the closing
    // brace, so it must begin with a comma, as in ,"x":1. Paths are inserted without JSON
    // escaping. CERT and KEY are not PEM; they are stored as plain text, which the state file test
    // relies on.
    [[nodiscard]] std::string config_text(std::string_view extra = "") const {
        return fmt::format(
            R"({{"persistent_directory":"{}","name":"dev","public_keys":["{}"],"device_id":"id-7",)"
            R"("device_token":"tok-7","device_certificate_pem":"CERT","device_private_key_pem":"KEY",)"
            R"("manifest_url":"{}","disable_reporting":true,"single_check":true{}}})",
            dir.path(), kKey, dir.file("no-manifest.json"), extra);
    }
    // Writes config.json and puts --config in front of the other arguments. args is taken by
    // value, so the insertion does not touch the caller's list.
    test::ProcessResult run(const std::string& config, std::vector<std::string> args = {}) {
        const std::string path = dir.write("config.json", config);
        args.insert(args.begin(), {"--config", path});
        return run_qor(args);
    }
};

TEST_F(ConfigBinary, MissingConfigurationFile) {
    const std::string path = dir.file("absent.json");
    // The level is info, yet stderr must hold the error report and nothing else, which shows that
    // no log line comes before the file is opened.
    const auto r = run_qor({"-c", path, "--log-level", "info"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              fmt::format("Error: Can't open configuration file: {}. Invoke qor with --help for more info\n"
                          "\n"
                          "Caused by:\n"
                          "    No such file or directory (os error 2)\n",
                          path));
}

TEST_F(ConfigBinary, ConfigurationErrors) {
    // The second "name" ends at column 18 of this text, which is the column the duplicate field
    // error reports.
    const std::string identity = dir.write("identity.json", R"({"name":"x","name":"y"})");
    // Columns count from 1 and point at the last character of the offending value. In the first
    // row the text up to the colon after polling_interval_s takes 50 characters, so 300 fills
    // columns 51 to 53 and the error says 53; the quoted "5m" in the next row ends at 54. Changing
    // a row's text means counting again.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"persistent_directory":"/d","polling_interval_s":300})",
         "can't parse configuration file\n\nCaused by:\n"
         "    invalid type: integer `300`, expected a string at line 1 column 53"},
        {R"({"persistent_directory":"/d","polling_interval_s":"5m"})",
         "can't parse configuration file\n\nCaused by:\n"
         "    invalid digit found in string at line 1 column 54"},
        {R"({"persistent_directory":"/d","bootloader":"grub"})",
         "can't parse configuration file\n\nCaused by:\n"
         "    unknown variant `grub`, expected one of `MorvaneUboot`, `RaspberryPi`, `Custom` at line 1 "
         "column 48"},
        {R"({"persistent_directory":"/d","public_keys":["ecdsa:*"]})",
         "can't parse configuration file\n\nCaused by:\n    invalid ecdsa signing key at line 1 column 53"},
        {R"({"name":"n"})",
         "can't parse configuration file\n\nCaused by:\n    missing field `persistent_directory` at line 1 "
         "column 12"},
        {R"({"persistent_directory":"/d","identity_path":"id.json"})",
         "Identity file path must be absolute. Got: id.json"},
        {fmt::format(R"({{"persistent_directory":"/d","identity_path":"{}"}})", dir.file("nothing.json")),
         "unable to read identity file specified\n\nCaused by:\n    No such file or directory (os error 2)"},
        {fmt::format(R"({{"persistent_directory":"/d","identity_path":"{}"}})", identity),
         "unable to parse identity file\n\nCaused by:\n    duplicate field `name` at line 1 column 18"},
        {R"({"persistent_directory":"/d","device_token":"t"})",
         "Invalid configuration. Either both device_id and device_token must be specified, or neither should "
         "be "
         "present"},
        {R"({"persistent_directory":"/d"})", "Unable to find 'name' in config or identity file"},
        {R"({"persistent_directory":"/d","name":"n","public_keys":[]})", "no public key found"},
        {fmt::format(R"({{"persistent_directory":"{}","name":"n","public_keys":["{}"],"device_id":"i",)"
                     R"("device_token":"t"}})",
                     dir.path(), kKey),
         "Invalid configuration: either all device_token,\n"
         "                       device_id, device_certificate_pem, and device_private_key_pem must\n"
         "                       be specified, or none"},
        {fmt::format(R"({{"persistent_directory":"{}","name":"n","public_keys":["{}"]}})", dir.path(), kKey),
         "Invalid configuration: No enrollment token specified"},
    };
    for (const auto& [config, report] : cases) {
        // Running at trace makes the exact comparison below stricter: even with the most talkative
        // level, a refused configuration produces just its error.
        const auto r = run(config, {"--log-level", "trace"});
        EXPECT_EQ(r.exit_code, 1) << config;
        EXPECT_EQ(r.err, "Error: " + report + "\n") << config;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ConfigBinary, LogLevelOffIsRefusedBeforeAnythingRuns) {
    // The configuration is valid, so the log level is the one thing that can stop this run.
    const auto r = run(config_text(), {"--log-level", "off"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Error: Unable to parse log level\n");
    EXPECT_EQ(r.out, "");
    struct stat st{};
    // A run with this same configuration creates morvane-persist, as the state file test shows. A
    // failing stat therefore proves that the program ended before it touched its data.
    EXPECT_NE(::stat(dir.file("morvane-persist").c_str(), &st), 0) << "start-up went on";
}

TEST_F(ConfigBinary, LevelsFilterLogLines) {
    // Names are accepted in any of these spellings, and debug is accepted although the help text
    // does not list it. Info lines must appear at all three levels.
    for (std::string_view level : {"Info", "TRACE", "debug"}) {
        const auto r = run(config_text(), {"--log-level", std::string(level)});
        EXPECT_NE(r.err.find(".. Device id: id-7\n"), std::string::npos) << level << r.err;
        EXPECT_NE(r.err.find(".. Identity (name: dev)\n"), std::string::npos) << level << r.err;
    }
    // Without --log-level the default is error. Info lines start with ".. " and warnings with "~~
    // ", and neither may appear.
    const auto quiet = run(config_text());
    EXPECT_EQ(quiet.err.find("\n.. "), std::string::npos) << quiet.err;
    // The searches for a prefix after a line break miss the very first line of stderr, so that
    // line is checked separately.
    EXPECT_FALSE(quiet.err.starts_with(".. ") || quiet.err.starts_with("~~ ")) << quiet.err;
    EXPECT_EQ(quiet.err.find("\n~~ "), std::string::npos) << quiet.err;
    EXPECT_EQ(quiet.out, "");
}

TEST_F(ConfigBinary, LogFileIsTruncatedAndCopiesLines) {
    const std::string log = dir.write("agent.log", "old content that must go\n");
    const auto r = run(config_text(), {"--log-level", "info", "--log-file", log});
    const std::string logged = test::read_file(log);
    EXPECT_TRUE(logged.starts_with(".. Device id: id-7\n.. Identity (name: dev)\n")) << logged;
    EXPECT_EQ(logged.find("old content"), std::string::npos);
    // The added line break lets the search match an error on the first line of the file as well.
    EXPECT_EQ(("\n" + logged).find("\nError: "), std::string::npos) << "the final line is not a log line";
    // The whole log must be a prefix of stderr. Together with the check above, stderr is the
    // logged lines followed by the final error.
    EXPECT_TRUE(r.err.starts_with(logged)) << r.err;

    // A log file that cannot be created is not an error.
    const std::string missing = dir.file("no/such/dir/a.log");
    const auto without = run(config_text(), {"--log-level", "info", "--log-file", missing});
    EXPECT_EQ(without.exit_code, r.exit_code);
    // The report contains the log path, so the expected text is the first run's stderr with that
    // path swapped. If the path were not in it, find would give npos and replace would throw.
    std::string expected = r.err;
    expected.replace(expected.find(log), log.size(), missing);
    EXPECT_EQ(without.err, expected);
}

TEST_F(ConfigBinary, StateFileFromConfiguredCredentials) {
    // The result is ignored: the manifest file does not exist, and the state must have been
    // written regardless of how the update ends.
    run(config_text());
    const std::string state = dir.file("morvane-persist/state.json");
    EXPECT_EQ(test::read_file(state),
              R"({"nw_reqs":[],"device_id":"id-7","device_token":"tok-7","last_booted_part":"",)"
              R"("device_certificate_pem":"CERT","device_private_key_pem":"KEY"})");
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    // The file holds the device token and the private key, so no permission bits for group or
    // others may be set.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Once the file exists it wins: a configuration without credentials starts with them.
    const auto again = run(
        fmt::format(R"({{"persistent_directory":"{}","name":"dev","public_keys":["{}"],"manifest_url":"{}",)"
                    R"("disable_reporting":true,"single_check":true}})",
                    dir.path(), kKey, dir.file("no-manifest.json")),
        {"--log-level", "info"});
    EXPECT_NE(again.err.find(".. Device id: id-7\n"), std::string::npos) << again.err;
}

}  // namespace
}  // namespace qor
