// qor-devapi: a development device API for trying the agent's whole polling
// flow on one machine. See --help and the README.
#include <fmt/format.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "devices.hpp"
#include "journal.hpp"
#include "options.hpp"
#include "server.hpp"
#include "signals.hpp"

namespace {

using namespace qor::devapi;

// Status 1 means the server could not start or keep running; main returns 2 for a usage error.
int fail_start(const std::string& problem) {
    std::fprintf(stderr, "qor-devapi: %s\n", problem.c_str());
    return 1;
}

// Returns the absolute path with symbolic links resolved. canonical fails for a path that doesn't
// exist, so a missing directory and a plain file give the same message, which names the option to
// correct.
qor::Result<std::string> existing_directory(const std::string& option, const std::string& path) {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(path, ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) {
        return qor::fail(option + " " + path + " is not a directory");
    }
    return canonical.string();
}

// Checks the directories before anything is opened or bound. settings.files stays empty without
// --files, and the file route then answers 404.
qor::Result<ServerSettings> settings_from(const Options& options) {
    ServerSettings settings;
    auto releases = existing_directory("--releases", options.releases);
    if (!releases) {
        return std::unexpected(std::move(releases.error()));
    }
    settings.releases = std::move(*releases);
    if (options.files) {
        auto files = existing_directory("--files", *options.files);
        if (!files) {
            return std::unexpected(std::move(files.error()));
        }
        settings.files = std::move(*files);
    }
    settings.enrollment_token = options.enrollment_token;
    return settings;
}

void describe(const Options& options, const ServerSettings& settings, Journal& journal) {
    journal.say("releases from " + settings.releases + " (newest version wins, read at every request)");
    if (settings.files) {
        journal.say("files from " + *settings.files + " under /files/");
    }
    journal.say(options.enrollment_token ? "enrolment needs the configured token"
                                         : "enrolment accepts any token");
    journal.say(options.device_token ? "devices get the configured device token"
                                     : "devices get a new random token (valid until the server stops)");
    journal.say(options.device_cert ? "identity: the configured certificate and key"
                                    : "identity: a new self-signed certificate and key per device");
    if (options.events_log) {
        journal.say("recording requests in " + *options.events_log);
    }
}

// Runs the server from start to shutdown and returns the exit status. Settings, devices and
// journal are declared before the server because the routes keep references to them: locals are
// destroyed in reverse order, so the server goes first.
int serve(const Options& options) {
    auto settings = settings_from(options);
    if (!settings) {
        return fail_start(settings.error().message());
    }
    // Stays empty without --device-cert; Devices is handed that empty value instead of a fixed
    // identity.
    std::optional<Identity> identity;
    // The options parser takes a certificate only together with its key.
    if (options.device_cert && options.device_key) {
        auto loaded = load_identity(*options.device_cert, *options.device_key);
        if (!loaded) {
            return fail_start(loaded.error().report());
        }
        identity = std::move(*loaded);
    }
    auto journal = Journal::open(options.events_log);
    if (!journal) {
        return fail_start(journal.error().report());
    }
    Devices devices(options.device_token, std::move(identity));

    // The constructor loads the certificate and key but can't return an error, so is_valid must be
    // asked before the server is used.
    httplib::SSLServer server(options.cert.c_str(), options.key.c_str());
    if (!server.is_valid()) {
        return fail_start("can't use the certificate " + options.cert + " with the key " + options.key);
    }
    // 64 << 20 is 67108864 bytes, or 64 MiB. httplib itself refuses a larger body, and the logger
    // set in add_routes records that.
    server.set_payload_max_length(64u << 20);
    add_routes(server, *settings, devices, **journal);
    // For port 0 httplib returns the port the system chose; for a fixed port bind_to_port only
    // returns success or failure, so the requested number is kept. Either way -1 stands for
    // failure, and the address printed below holds the real port.
    const int port = options.port == 0
                         ? server.bind_to_any_port(options.host)
                         : (server.bind_to_port(options.host, options.port) ? options.port : -1);
    if (port <= 0) {
        return fail_start(fmt::format("can't listen on {}:{}", options.host, options.port));
    }
    (*journal)->say("listening on " + base_url(options.host, port));
    // This must follow the "listening on" line, which the usage text promises as the first line
    // printed.
    describe(options, *settings, **journal);

    // The socket is already bound here, so a bad address has been reported on the main thread. The
    // listener wakes the main thread when listening ends by itself; otherwise the wait below would
    // last until a signal came.
    std::thread listener([&server] {
        server.listen_after_bind();
        wake_main_thread();
    });
    const int signal = wait_for_shutdown();
    // stop has to come before join, since the listener thread returns only when listening has
    // ended. No return may be put between the thread's start and the join: destroying a joinable
    // std::thread terminates the program.
    server.stop();
    listener.join();
    // Zero means that no signal ended the wait, so the listener gave up by itself and the exit
    // status must show a failure.
    if (signal == 0) {
        return fail_start("the server stopped unexpectedly");
    }
    (*journal)->say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // This comes before any thread exists because a new thread inherits the signal mask of the
    // thread that creates it.
    block_shutdown_signals();
    auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr, "qor-devapi: %s\n\n%s", options.error().message().c_str(), kUsage);
        return 2;
    }
    if (options->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    return serve(*options);
}
