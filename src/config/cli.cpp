/*
 * Parses the command line from left to right and writes help, version and usage errors itself.
 * Top-level options fill one argument record; the first word that is not an option picks the
 * subcommand, whose own method takes the rest and does not accept the options with values. The
 * steps share one cursor into argv, moved past each argument as it is taken. In the option steps
 * an empty exit means go on, and a filled one ends parsing with that status.
 */
#include "config/cli.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "core/log.hpp"
#include "core/text.hpp"

namespace qor::config {
namespace {

constexpr std::string_view kProgramName = "Morvane Update Client (QOR)";
constexpr std::string_view kInstallAbout = "Install a manifest from a local file or a URL";
constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

constexpr std::string_view kTopUsage = "qor [OPTIONS] [SUBCOMMAND]";
constexpr std::string_view kInstallUsage = "qor install <MANIFEST_PATH>";
constexpr std::string_view kHelpUsage = "qor help [SUBCOMMAND]...";

// One option that takes a value.
struct ValueOption {
    std::string_view long_name;
    char short_name;  // 0 when none
    std::string_view value_name;
};

constexpr ValueOption kConfigOption{"config", 'c', "CONFIG"};
constexpr ValueOption kLogLevelOption{"log-level", 0, "LOG_LEVEL"};
constexpr ValueOption kLogFileOption{"log-file", 0, "LOG_FILE"};
// Holds pointers because an option is told apart by its address: take_value compares addresses to
// find duplicates and to choose the field to fill.
constexpr const ValueOption* kValueOptions[] = {&kConfigOption, &kLogLevelOption, &kLogFileOption};

struct Row {
    std::string left;
    std::string_view help;
};

// A help section: entries indented by four, help texts aligned four
// columns after the longest entry.
std::string section(std::string_view heading, const std::vector<Row>& rows) {
    std::size_t width = 0;
    for (const Row& r : rows) {
        // The longest entry sets the column for its own section only. With "-h, --help" alone,
        // width is 10, so the entry is padded to 14 and a help text would start after 18
        // characters, counting the indent.
        width = std::max(width, r.left.size());
    }
    std::string out = fmt::format("{}:\n", heading);
    for (const Row& r : rows) {
        // The padding stays even when the help text is empty.
        out += fmt::format("    {:<{}}{}\n", r.left, width + 4, r.help);
    }
    return out;
}

std::string top_help() {
    // Options without a short name start with four spaces, the width of "-c, ", so that the long
    // names line up.
    const std::vector<Row> options = {
        {"-c, --config <CONFIG>", "Set configuration file path. [default: config.json]"},
        {"    --log-level <LOG_LEVEL>",
         "Set logging level. Possible values are 'trace', 'info', 'warn', and 'error'. [default: error]"},
        {"    --log-file <LOG_FILE>", "Set optional log file path."},
        {"-h, --help", "Print help information"},
        {"-V, --version", "Print version information"},
    };
    const std::vector<Row> subcommands = {{"help", kHelpAbout}, {"install", kInstallAbout}};
    return fmt::format(
        "{} {}\n"
        "QOR is responsible for downloading, verifying, and applying file updates & root filesystem "
        "updates to embedded platforms, as well as managing all communications with Morvane's backend. \n"
        "\n"
        "Refer to {} for more information\n"
        "\n"
        "USAGE:\n    {}\n\n{}\n{}",
        kProgramName, QOR_VERSION, QOR_DOCS_URL, kTopUsage, section("OPTIONS", options),
        section("SUBCOMMANDS", subcommands));
}

std::string install_help() {
    return fmt::format("qor-install \n{}\n\nUSAGE:\n    {}\n\n{}\n{}", kInstallAbout, kInstallUsage,
                       section("ARGS", {{"<MANIFEST_PATH>", ""}}),
                       section("OPTIONS", {{"-h, --help", "Print help information"}}));
}

std::string help_help() {
    return fmt::format(
        "qor-help \n{}\n\nUSAGE:\n    {}\n\n{}", kHelpAbout, kHelpUsage,
        section("ARGS", {{"<SUBCOMMAND>...", "The subcommand whose help message to display"}}));
}

ParseExit print_out(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Flushed here because the caller ends the process next, and how it does so is not this
    // function's concern.
    std::fflush(stdout);
    return ParseExit{0};
}

// The usage line is passed in so that an error inside a subcommand shows that subcommand's syntax
// rather than the top-level one.
ParseExit usage_error(const std::string& message, std::string_view usage) {
    const std::string text =
        fmt::format("error: {}\n\nUSAGE:\n    {}\n\nFor more information try --help\n", message, usage);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return ParseExit{2};
}

ParseExit unexpected_argument(std::string_view arg, std::string_view usage) {
    return usage_error(
        fmt::format("Found argument '{}' which wasn't expected, or isn't valid in this context",
                    utf8_lossy(arg)),
        usage);
}

ParseExit invalid_utf8(std::string_view usage) {
    return usage_error("Invalid UTF-8 was detected in one or more arguments", usage);
}

std::string option_display(const ValueOption& option) {
    return fmt::format("--{} <{}>", option.long_name, option.value_name);
}

// True when `arg` would be read as an option rather than a value.
bool looks_like_flag(std::string_view arg) {
    // A lone "-" counts as a value, so "-c -" sets the config path to "-". An empty argument is
    // not a flag either.
    return arg.size() > 1 && arg.front() == '-';
}

// Holds a reference to argv, not a copy, so the vector must outlive the parser. One object serves
// one run, since the cursor, the seen options and the arguments are not reset.
class TopLevelParser {
public:
    explicit TopLevelParser(const std::vector<std::string>& argv) : argv_(argv) {}

    ParseOutcome run() {
        while (next_ < argv_.size()) {
            const std::string& arg = argv_[next_++];
            std::optional<ParseExit> exit;
            if (arg == "--") {
                // Nothing may follow "--" at this level, not even a subcommand: "qor -- install"
                // is refused. A trailing "--" just ends the options.
                if (next_ < argv_.size()) {
                    return unexpected_argument(argv_[next_], kTopUsage);
                }
                break;
            }
            if (arg.starts_with("--")) {
                exit = long_option(arg);
            } else if (looks_like_flag(arg)) {
                exit = short_cluster(arg);
            } else {
                // The subcommand takes over the cursor and its outcome is final, so options such
                // as -c must stand before it.
                return subcommand(arg);
            }
            if (exit) {
                return *exit;
            }
        }
        return args_;
    }

private:
    const std::vector<std::string>& argv_;
    // Starts at 1 because argv[0] is the program's name.
    std::size_t next_ = 1;
    Args args_;
    // The options given so far, by address; the defaults in args_ can't show whether an option was
    // given.
    std::vector<const ValueOption*> seen_;

    std::optional<ParseExit> long_option(const std::string& arg) {
        const std::string_view body = std::string_view(arg).substr(2);
        const auto eq = body.find('=');
        // Without '=' eq is npos and substr takes the whole body. "--log-level=info" gives the
        // name "log-level" and the value "info".
        const std::string_view name = body.substr(0, eq);
        for (const ValueOption* option : kValueOptions) {
            if (option->long_name == name) {
                std::optional<std::string> attached;
                // "--config=" attaches an empty value, which differs from no value: it does not
                // make take_value look at the next argument.
                if (eq != std::string_view::npos) {
                    attached = std::string(body.substr(eq + 1));
                }
                return take_value(*option, std::move(attached));
            }
        }
        // These two take no value, so "--help=x" falls through and is reported as the unexpected
        // argument "--help".
        if (eq == std::string_view::npos && name == "help") {
            return print_out(top_help());
        }
        if (eq == std::string_view::npos && name == "version") {
            return print_out(fmt::format("{} {}\n", kProgramName, QOR_VERSION));
        }
        return unexpected_argument(fmt::format("--{}", name), kTopUsage);
    }

    // "-c VALUE", "-cVALUE", "-c=VALUE", "-h", "-V" and clusters like "-hV".
    std::optional<ParseExit> short_cluster(const std::string& arg) {
        for (std::size_t i = 1; i < arg.size(); ++i) {
            switch (arg[i]) {
            case 'h':
                // The first letter that asks for output decides: "-hV" prints the help and never
                // reaches V.
                return print_out(top_help());
            case 'V':
                return print_out(fmt::format("{} {}\n", kProgramName, QOR_VERSION));
            case 'c': {
                // Everything after the c is its value, so "-chV" sets the path "hV". One leading
                // '=' is dropped, and "-c==x" gives "=x".
                std::string_view rest = std::string_view(arg).substr(i + 1);
                if (rest.starts_with('=')) {
                    rest.remove_prefix(1);
                }
                std::optional<std::string> attached;
                // The size test tells "-c=" from "-c". Both leave rest empty, but "-c=" has 3
                // characters against i + 1 = 2, so it attaches an empty value, while "-c" takes
                // the next argument.
                if (!rest.empty() || arg.size() > i + 1) {
                    attached = std::string(rest);
                }
                return take_value(kConfigOption, std::move(attached));
            }
            default:
                return unexpected_argument(fmt::format("-{}", arg.substr(i, 1)), kTopUsage);
            }
        }
        return std::nullopt;
    }

    // Shared by the long and short forms, so "-c a --config b" counts as a duplicate. An attached
    // value is taken as it is, even with a leading dash; otherwise the next argument is used and
    // the cursor moves past it.
    std::optional<ParseExit> take_value(const ValueOption& option, std::optional<std::string> attached) {
        if (std::find(seen_.begin(), seen_.end(), &option) != seen_.end()) {
            return usage_error(
                fmt::format("The argument '{}' was provided more than once, but cannot be used "
                            "multiple times",
                            option_display(option)),
                kTopUsage);
        }
        seen_.push_back(&option);
        std::string value;
        if (attached) {
            value = std::move(*attached);
        } else if (next_ < argv_.size() && !looks_like_flag(argv_[next_])) {
            value = argv_[next_++];
        } else {
            return usage_error(fmt::format("The argument '{}' requires a value but none was supplied",
                                           option_display(option)),
                               kTopUsage);
        }
        // The last branch stands for the log level, so another option with a value needs its own
        // branch here, or it would overwrite that field.
        if (&option == &kConfigOption) {
            args_.config = std::move(value);
        } else if (&option == &kLogFileOption) {
            args_.log_file = std::move(value);
        } else {
            // Only the log level must be UTF-8; the two paths are kept as the bytes given. The
            // level is not compared with the values in the help text here.
            if (!is_utf8(value)) {
                return invalid_utf8(kTopUsage);
            }
            args_.log_level = std::move(value);
        }
        return std::nullopt;
    }

    ParseOutcome subcommand(const std::string& name) {
        if (name == "install") {
            return install();
        }
        if (name == "help") {
            return help();
        }
        return unexpected_argument(name, kTopUsage);
    }

    // Takes exactly one positional argument. After "--" flags are no longer recognised, so
    // "install -- -x" installs the path "-x".
    ParseOutcome install() {
        std::optional<std::string> path;
        bool positional_only = false;
        while (next_ < argv_.size()) {
            const std::string& arg = argv_[next_++];
            if (!positional_only && arg == "--") {
                positional_only = true;
                continue;
            }
            // Tested before the path is checked, so "install a --help" prints the help even though
            // a path was already given.
            if (!positional_only && (arg == "-h" || arg == "--help")) {
                return print_out(install_help());
            }
            // A second path is refused in the same way as an unknown flag.
            if ((!positional_only && looks_like_flag(arg)) || path) {
                // The value is cut from a long option, so "--foo=bar" is named as "--foo" in the
                // message.
                return unexpected_argument(arg.starts_with("--") ? arg.substr(0, arg.find('=')) : arg,
                                           kInstallUsage);
            }
            if (!is_utf8(arg)) {
                return invalid_utf8(kInstallUsage);
            }
            path = arg;
        }
        if (!path) {
            return usage_error("The following required arguments were not provided:\n    <MANIFEST_PATH>",
                               kInstallUsage);
        }
        // The options read before the subcommand are already in args_, so the result carries both.
        args_.command = InstallCommand{std::move(*path)};
        return args_;
    }

    // "help", "help install", "help help".
    ParseOutcome help() {
        // The text for a bare "help"; a subcommand's name replaces it below.
        std::string text = top_help();
        if (next_ < argv_.size()) {
            const std::string& name = argv_[next_++];
            if (looks_like_flag(name)) {
                return unexpected_argument(name, kHelpUsage);
            }
            if (name == "install") {
                text = install_help();
            } else if (name == "help") {
                text = help_help();
            } else {
                return usage_error(fmt::format("The subcommand '{}' wasn't recognized", utf8_lossy(name)),
                                   "qor <subcommands>");
            }
            // One name at most: "help install x" is an error about x, and no help is printed.
            if (next_ < argv_.size()) {
                return usage_error(
                    fmt::format("The subcommand '{}' wasn't recognized", utf8_lossy(argv_[next_])),
                    "qor <subcommands>");
            }
        }
        return print_out(text);
    }
};

}  // namespace

std::string to_debug_string(const Args& args) {
    const std::string command = log::debug_optional(args.command, [](const InstallCommand& install) {
        return fmt::format("Install {{ manifest_path: {} }}", quoted(install.manifest_path));
    });
    return fmt::format("Args {{ command: {}, config: {}, log_level: {}, log_file: {} }}", command,
                       quoted(args.config), quoted(args.log_level),
                       log::debug_optional(args.log_file, [](const std::string& v) { return quoted(v); }));
}

ParseOutcome parse_command_line(const std::vector<std::string>& argv) {
    return TopLevelParser(argv).run();
}

}  // namespace qor::config
