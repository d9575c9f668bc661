/*
 * Turns the argument list into an Options value or an error that names the problem. parse_options
 * walks the arguments and gives each name and value to set_option, which parses --listen itself
 * and stores other values through a pointer into Options. Only after the last argument does
 * check_complete look for missing or unpaired options, so their order on the command line doesn't
 * matter.
 */
#include "options.hpp"

#include <charconv>
#include <string_view>

namespace qor::devapi {

// The defaults in this text repeat the initialisers of Options, so change both together. It ends
// with its own newline and is printed as it stands, on standard output for --help and on standard
// error after a usage error.
const char* const kUsage =
    "usage: qor-devapi --cert FILE --key FILE --releases DIR [OPTIONS]\n"
    "\n"
    "A development device API for trying the agent's polling flow on one machine.\n"
    "It enrols devices, hands out their identity, serves the newest signed release\n"
    "of DIR, takes update events and metadata uploads, and prints one line per\n"
    "request it receives.\n"
    "\n"
    "  --listen HOST:PORT          address to listen on (default 127.0.0.1:8443);\n"
    "                              port 0 takes a free port; the first line printed\n"
    "                              is \"listening on https://HOST:PORT/\"\n"
    "  --cert FILE                 server certificate (PEM, may hold the chain)\n"
    "  --key FILE                  server private key (PEM)\n"
    "  --releases DIR              signed manifests (*.json, as written by\n"
    "                              qor-manifest attach); the highest version wins,\n"
    "                              ties broken by ts; read anew for every request\n"
    "  --files DIR                 serve the files of DIR under /files/ (Range and\n"
    "                              HEAD supported), for download_location URLs\n"
    "  --events-log FILE           append one JSON line per request received\n"
    "  --enrollment-token TOKEN    enrolments must present this token (default:\n"
    "                              any token is accepted)\n"
    "  --device-token TOKEN        hand out this token to every device and accept it\n"
    "                              with any device id, so devices keep working\n"
    "                              after a restart of the server (default: a new\n"
    "                              random token per device, forgotten on exit)\n"
    "  --device-cert FILE          identity certificate handed to every device (PEM;\n"
    "                              default: a new self-signed one per device)\n"
    "  --device-key FILE           private key of --device-cert (PEM)\n"
    "  -h, --help                  print this help and exit\n";

namespace {

// Splits at the last colon, because an IPv6 host holds colons itself: "[::1]:8443" gives the host
// "::1" and the port 8443. The brackets are dropped here and put back by base_url. Options is
// changed only once both halves are valid.
Result<void> parse_listen(std::string_view text, Options& options) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        return fail("--listen needs HOST:PORT, got \"" + std::string(text) + "\"");
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    int value = -1;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that isn't a digit, so end must be compared too:
    // "80x" parses as 80 but is refused. An empty port or one too large for int sets ec, while
    // "-1" and "70000" parse and fail the range check.
    if (host.empty() || ec != std::errc() || end != port.data() + port.size() || value < 0 || value > 65535) {
        return fail("--listen needs HOST:PORT with a port from 0 to 65535, got \"" + std::string(text) +
                    "\"");
    }
    options.host = std::string(host);
    options.port = value;
    return {};
}

// The option's slot for a value, or nullptr for an unknown option.
std::string* string_slot(std::string_view name, Options& options) {
    if (name == "--cert") {
        return &options.cert;
    }
    if (name == "--key") {
        return &options.key;
    }
    if (name == "--releases") {
        return &options.releases;
    }
    return nullptr;
}

// Like string_slot, but for options whose absence means something: assigning through the pointer
// makes the optional hold a value, and the rest of the program tests for that.
std::optional<std::string>* optional_slot(std::string_view name, Options& options) {
    if (name == "--files") {
        return &options.files;
    }
    if (name == "--events-log") {
        return &options.events_log;
    }
    if (name == "--enrollment-token") {
        return &options.enrollment_token;
    }
    if (name == "--device-token") {
        return &options.device_token;
    }
    if (name == "--device-cert") {
        return &options.device_cert;
    }
    if (name == "--device-key") {
        return &options.device_key;
    }
    return nullptr;
}

Result<void> set_option(std::string_view name, std::string value, Options& options) {
    // Refusing empty values lets check_complete take an empty string as "not given", and keeps an
    // empty token or path out of the optional options.
    if (value.empty()) {
        return fail(std::string(name) + " needs a non-empty value");
    }
    if (name == "--listen") {
        return parse_listen(value, options);
    }
    // The pointer leads into the caller's Options, so the assignment is the whole effect; a
    // repeated option replaces the earlier value.
    if (std::string* slot = string_slot(name, options)) {
        *slot = std::move(value);
        return {};
    }
    if (std::optional<std::string>* slot = optional_slot(name, options)) {
        *slot = std::move(value);
        return {};
    }
    return fail("unknown option " + std::string(name));
}

Result<void> check_complete(const Options& options) {
    // Pointers avoid copying the strings into the list. The first pair spells out its type because
    // the compiler can't deduce one from the braces alone.
    for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"--cert", &options.cert},
                                      {"--key", &options.key},
                                      {"--releases", &options.releases}}) {
        if (value->empty()) {
            return fail(std::string(name) + " is required");
        }
    }
    // True when exactly one of the two was given. serve relies on this and loads an identity only
    // when it has both.
    if (options.device_cert.has_value() != options.device_key.has_value()) {
        return fail("--device-cert and --device-key go together");
    }
    return {};
}

}  // namespace

Result<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Help ends the parsing at once, before the check for required options, so "qor-devapi
        // --help" works alone. An error in an earlier argument is still reported first.
        if (arg == "-h" || arg == "--help") {
            options.help = true;
            return options;
        }
        if (!arg.starts_with("--")) {
            return fail("unexpected argument \"" + arg + "\"");
        }
        std::string name = arg;
        std::string value;
        // Splits at the first "=", so the value may contain more of them: "--device-token=a=b"
        // gives the value "a=b".
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        } else if (i + 1 < args.size()) {
            // The increment consumes the next argument as the value, whatever it looks like, so
            // the loop doesn't read it as an option.
            value = args[++i];
        } else {
            return fail(arg + " needs a value");
        }
        if (auto set = set_option(name, std::move(value), options); !set) {
            return std::unexpected(std::move(set.error()));
        }
    }
    if (auto complete = check_complete(options); !complete) {
        return std::unexpected(std::move(complete.error()));
    }
    return options;
}

std::string base_url(const std::string& host, int port) {
    const bool v6 = host.find(':') != std::string::npos;
    return "https://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port) + "/";
}

}  // namespace qor::devapi
