// The development device API end to end: the real qor-devapi binary serving
// releases signed with the real minisign/openssl through qor-manifest, and
// the real agent enrolling, fetching its identity, uploading metadata,
// polling, downloading and reporting against it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "manifest/manifest.hpp"
#include "support/https_server.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"
#include "support/release.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;

// One received request as the server's events log records it.
struct Event {
    std::string kind;
    int status = 0;
    std::string event;  // update events: the "event" value
    std::string line;   // the whole JSON line

    // Gives "manifest" for plain requests and "update_event:started" for update events, so a test
    // can compare a whole exchange as a list of short strings.
    [[nodiscard]] std::string text() const { return event.empty() ? kind : kind + ":" + event; }
};

// The text of a string or number member; empty when there is none.
std::string member(const json::Value& object, std::string_view key) {
    // Numbers come back as text too, which is why events() can pass "status" through here and then
    // to stoi. The test:: qualifier is needed, since the plain name would refer to this function.
    return std::string(test::member(object, key).text());
}

// The qor-devapi binary, listening on a free port until stop().
class DevApi {
public:
    // qor-devapi itself, with a certificate from the test CA and the folders
    // below dir/devapi.
    DevApi(const test::TempDir& dir, const std::vector<std::string>& extra) : dir_(dir) {
        // The certificate comes from the test CA, so clients can keep certificate verification
        // switched on.
        const test::CertificatePem cert = test::make_certificate(test::ServerKind::Trusted);
        // Port 0 lets the system pick a free port, so tests can run side by side. The real port is
        // learnt from the server's first line of output.
        std::vector<std::string> args = {QOR_DEVAPI_TOOL,
                                         "--listen",
                                         "127.0.0.1:0",
                                         "--cert",
                                         dir.write("devapi/server.pem", cert.certificate),
                                         "--key",
                                         dir.write("devapi/server.key", cert.private_key),
                                         "--releases",
                                         releases(),
                                         "--files",
                                         files(),
                                         "--events-log",
                                         events_log()};
        args.insert(args.end(), extra.begin(), extra.end());
        std::filesystem::create_directories(releases());
        std::filesystem::create_directories(files());
        // start() just forks. Waiting for the listening line afterwards means that a constructed
        // object has a usable base_url() and a server that accepts connections.
        start(args, {});
        base_url_ = wait_for_listening();
    }
    // `scripts/devapi.sh serve dir/devapi` (the script execs the server).
    struct ThroughScript {};
    DevApi(const test::TempDir& dir, ThroughScript) : dir_(dir) {
        // The folder must have been through the script's setup first, as in the test that uses
        // this constructor. Because the script execs the server, pid_ is the server's own process
        // and stop() signals it directly.
        start({"/bin/bash", std::string(QOR_SOURCE_DIR) + "/scripts/devapi.sh", "serve", dir.file("devapi"),
               "--listen", "127.0.0.1:0"},
              {{"QOR_DEVAPI", QOR_DEVAPI_TOOL}});
        base_url_ = wait_for_listening();
    }
    // The object owns a child process. A copy would signal and reap the same process a second
    // time.
    DevApi(const DevApi&) = delete;
    DevApi& operator=(const DevApi&) = delete;
    ~DevApi() {
        // pid_ is -1 once the child has been reaped. The guard matters because kill with -1 would
        // signal every process the user may signal, not just the server. For the same reason
        // stop() is called at most once by a test.
        if (pid_ > 0) {
            stop();
        }
    }

    // SIGTERM, then the exit status (-1 when it did not end by itself).
    int stop() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        // Waits up to 500 times 10 ms, about 5 seconds. waitpid returns 0 while the child runs and
        // its pid once it has been reaped, which ends the loop with status filled in.
        for (int i = 0; i < 500 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        // If the loop already reaped the child, this call fails with -1 and leaves status alone.
        // It returns 0 just when the server is still running, and then the server is killed and
        // reaped so that no process stays behind.
        if (::waitpid(pid_, &status, WNOHANG) == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            status = -1;
        }
        pid_ = -1;
        // The status of -1 set after a forced kill does not count as a normal exit, so it yields
        // -1 here, as does death by a signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    [[nodiscard]] const std::string& base_url() const { return base_url_; }
    // These paths serve both the server's arguments and the tests that drop files in, so both
    // sides agree on the layout below devapi.
    [[nodiscard]] std::string releases() const { return dir_.file("devapi/releases"); }
    [[nodiscard]] std::string files() const { return dir_.file("devapi/files"); }
    [[nodiscard]] std::string events_log() const { return dir_.file("devapi/events.jsonl"); }
    [[nodiscard]] std::string out() const { return test::read_file(dir_.file("devapi/out.txt")); }

    // Every request recorded so far, downloads of /files/ left out.
    [[nodiscard]] std::vector<Event> events() const {
        std::vector<Event> events;
        const std::string log = test::read_file(events_log());
        for (std::size_t start = 0; start < log.size();) {
            const auto end = log.find('\n', start);
            // For a last line without a line break, end is npos and the huge count is cut to the
            // rest of the text. start then moves to the end and the loop stops.
            const std::string line = log.substr(start, end - start);
            start = end == std::string::npos ? log.size() : end + 1;
            auto value = json::parse(line);
            if (!value) {
                // A bad line fails the running test but the remaining lines are still read.
                ADD_FAILURE() << "events log line is not JSON: " << line;
                continue;
            }
            // The values follow the member order of Event: kind, status, event, line. A line
            // without a numeric status makes stoi throw.
            Event event{member(*value, "kind"), std::stoi(member(*value, "status")), member(*value, "event"),
                        line};
            if (event.kind != "file") {
                events.push_back(std::move(event));
            }
        }
        return events;
    }

private:
    void start(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
        const std::string out = dir_.file("devapi/out.txt");
        const std::string err = dir_.file("devapi/err.txt");
        std::filesystem::create_directories(dir_.file("devapi"));
        std::filesystem::remove(out);  // an earlier server's first line is not this one's
        // From here two processes run this code. The parent returns with pid_ set, and the child
        // replaces itself with the server or exits.
        pid_ = ::fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            // The child's stdout and stderr go to files, which the parent can read again and again
            // while the server is running.
            const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out_fd, 1);
            ::dup2(err_fd, 2);
            // Set after the fork, so the variables reach the server and leave the test process
            // unchanged.
            for (const auto& [name, value] : env) {
                ::setenv(name.c_str(), value.c_str(), 1);
            }
            // execv wants a null-terminated array of non-const pointers and does not write through
            // them, hence the cast. The pointers refer into args, which lives until the process
            // image is replaced. If execv fails, _exit ends the child at once, so that it does not
            // return into the test run and carry on as a second copy.
            std::vector<char*> argv;
            argv.reserve(args.size() + 1);
            for (const std::string& a : args) {
                argv.push_back(const_cast<char*>(a.c_str()));
            }
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }

    // The base URL from the first line, "listening on https://127.0.0.1:PORT/".
    std::string wait_for_listening() {
        constexpr std::string_view kPrefix = "listening on ";
        // Up to 1000 tries 10 ms apart, about 10 seconds.
        for (int i = 0; i < 1000; ++i) {
            const std::string text = out();
            // Waiting for the line break keeps a half-written line, and with it a cut-off port
            // number, from being taken.
            if (const auto lf = text.find('\n'); lf != std::string::npos) {
                if (!text.starts_with(kPrefix)) {
                    throw std::runtime_error("unexpected first line: " + text);
                }
                // Drops the 13 characters of the prefix and the line break. The trailing slash
                // stays, and publish() depends on it when it appends "files/" directly.
                return text.substr(kPrefix.size(), lf - kPrefix.size());
            }
            int status = 0;
            // A server that has ended will not print the line any more. It has just been reaped,
            // so pid_ is cleared and its stderr becomes the error text instead of a long wait.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("qor-devapi ended: " + test::read_file(dir_.file("devapi/err.txt")));
            }
            std::this_thread::sleep_for(10ms);
        }
        throw std::runtime_error("qor-devapi did not start listening");
    }

    // A reference, so the directory must outlive the server object; callers declare it first.
    const test::TempDir& dir_;
    pid_t pid_ = -1;
    std::string base_url_;
};

// A key of one kind and how to sign a payload file with the real tool; the
// result is the signature file to attach.
struct Signer {
    std::string name;
    // The entry goes into public_keys of the agent's configuration. It must belong to the same key
    // that sign uses, or the agent refuses the release.
    std::string entry;
    std::function<std::string(const std::string& payload)> sign;
};

// Creates the key files in dir and returns closures that hold copies of their paths, so they stay
// usable after this function returns. Any kind other than minisign and ecdsa gets the CMS signer.
Signer make_signer(const std::string& kind, const test::TempDir& dir) {
    if (kind == "minisign") {
        const auto key = test::make_minisign_key(dir, "release");
        return {kind, key.entry, [key](const std::string& payload) {
                    // The signature is written next to the payload, and its path is returned for
                    // attach. The other two kinds follow the same pattern with .sig and .p7s.
                    test::run_tool("minisign",
                                   {"-S", "-s", key.secret_file, "-m", payload, "-x", payload + ".minisig"});
                    return payload + ".minisig";
                }};
    }
    if (kind == "ecdsa") {
        const auto key = test::make_ecdsa_key(dir, "release");
        return {kind, key.entry, [key](const std::string& payload) {
                    // openssl hashes the payload with SHA-256 and writes the ECDSA signature in
                    // DER form.
                    test::run_tool("openssl", {"dgst", "-sha256", "-sign", key.private_file, "-out",
                                               payload + ".sig", payload});
                    return payload + ".sig";
                }};
    }
    const auto signer = test::make_cms_signer(dir, "release");
    return {kind, signer.entry, [signer](const std::string& payload) {
                // Without -binary openssl would convert line ends and sign other bytes than those
                // in the payload. The output is a detached signature, so the payload is not
                // included in it.
                test::run_tool("openssl",
                               {"cms", "-sign", "-binary", "-in", payload, "-signer", signer.cert_file,
                                "-inkey", signer.key_file, "-outform", "DER", "-out", payload + ".p7s"});
                return payload + ".p7s";
            }};
}

// Throws on failure, so publish() stops at the step that went wrong instead of signing an empty
// payload.
test::ProcessResult run_tool_checked(const std::vector<std::string>& args) {
    auto result = test::run_process(QOR_MANIFEST_TOOL, args);
    if (result.exit_code != 0) {
        throw std::runtime_error("qor-manifest failed: " + result.err);
    }
    return result;
}

class DevApiFlow : public ::testing::TestWithParam<std::string> {
protected:
    // The members below are initialised before this body runs: directory, then key, then the
    // running server. The configuration can therefore contain the key's entry. It has no
    // credentials and no manifest_url, so the first start must enrol with the token that server_
    // was given.
    DevApiFlow() : signer_(make_signer(GetParam(), dir_)) {
        std::filesystem::create_directories(device());
        dir_.write("device.json", R"({"serial":"SN-1"})");
        dir_.write("config.json", R"({"persistent_directory":")" + dir_.file("data") +
                                      R"(","name":"devapi box","public_keys":[")" + signer_.entry +
                                      R"("],"device_enrollment_token":"enrol-secret","metadata_path":")" +
                                      dir_.file("device.json") + R"(","single_check":true})");
    }

    // Without a name this is the folder that stands for the device's file system.
    [[nodiscard]] std::string device(const std::string& name = "") const {
        return dir_.file("device") + (name.empty() ? "" : "/" + name);
    }

    // Puts the files in the server's files folder, then signs a release that
    // points at them, the way a release author does, and drops it in.
    void publish(std::uint32_t version, const std::vector<std::pair<std::string, std::string>>& files) {
        // The order is fixed: the files are served, the manifest that lists them is written, its
        // payload is signed, the signature is attached, and the finished release is moved into
        // place.
        manifest::ManifestInfo info;
        info.id = "release-" + std::to_string(version);
        info.ts = "2026-12-15T00:00:00Z";
        info.version = version;
        info.name = "Release " + std::to_string(version);
        for (const auto& [name, content] : files) {
            // The version is part of the served name, for example "v2-app.conf", so a new release
            // does not overwrite a file that an older manifest still points at.
            const std::string served = "v" + std::to_string(version) + "-" + name;
            test::write_file(server_.files() + "/" + served, content);
            info.files.push_back(
                test::file_entry(name, device(name), server_.base_url() + "files/" + served, content));
        }
        auto text = manifest::serialize_manifest(info);
        // ASSERT leaves just this function. The test goes on and fails later because the release
        // is missing.
        ASSERT_TRUE(text) << text.error().report();
        const std::string stem = dir_.file("release-" + std::to_string(version));
        test::write_file(stem + ".json", *text);
        // What gets signed is the exact stdout of the payload subcommand, not the manifest file
        // itself.
        const std::string payload = dir_.write("release-" + std::to_string(version) + ".payload",
                                               run_tool_checked({"payload", stem + ".json"}).out);
        run_tool_checked({"attach", stem + ".json", signer_.sign(payload), "-o", stem + ".signed.json"});
        // The release is finished outside the folder and then renamed into it. Both places are in
        // the same temporary directory, so the rename is a single step and the running server does
        // not meet a partly written file.
        std::filesystem::rename(stem + ".signed.json",
                                server_.releases() + "/release-" + std::to_string(version) + ".json");
    }

    test::ProcessResult run_agent() {
        test::ProcessOptions options;
        options.env["MORVANE_BACKEND_DEVICE"] = server_.base_url();
        options.cwd = dir_.path();
        // Bounds a hanging agent to 20 seconds.
        options.timeout = 20s;
        return test::run_qor({"--config", dir_.file("config.json"), "--log-level", "info"}, options);
    }

    // The events recorded since the previous call.
    std::vector<std::string> new_events() {
        std::vector<std::string> out;
        const auto all = server_.events();
        // Starts after the events already returned, so each agent run can be compared on its own.
        // An entry looks like "manifest/204".
        for (std::size_t i = seen_; i < all.size(); ++i) {
            out.push_back(all[i].text() + "/" + std::to_string(all[i].status));
        }
        seen_ = all.size();
        return out;
    }

    // The declaration order matters in both directions: signer_ and server_ need the directory
    // when they are created, and on destruction the server stops before the directory is removed.
    test::TempDir dir_;
    Signer signer_;
    DevApi server_{dir_, {"--enrollment-token", "enrol-secret"}};
    std::size_t seen_ = 0;
};

TEST_P(DevApiFlow, EnrolsThenInstallsEachNewReleaseDroppedIn) {
    // The contents run through the values 0 to 250, including zero bytes and bytes above 127, so
    // treating the download as text anywhere on the way would change them.
    std::string binary(3000, '\0');
    for (std::size_t i = 0; i < binary.size(); ++i) {
        binary[i] = static_cast<char>(i * 7 % 251);
    }
    publish(1, {{"app.conf", "mode=first\n"}, {"data.bin", binary}});

    const auto first = run_agent();
    ASSERT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(test::read_file(device("app.conf")), "mode=first\n");
    EXPECT_EQ(test::read_file(device("data.bin")), binary);
    // A first start enrols, fetches its identity, sends metadata and then asks for a manifest.
    // Downloads happen between "started" and "success" but are not listed, since events() leaves
    // them out.
    EXPECT_EQ(new_events(),
              (std::vector<std::string>{"enroll/200", "identity/200", "metadata/200", "manifest/200",
                                        "update_event:started/200", "update_event:success/200"}))
        << first.err << server_.out();
    // The identity the server made is what the agent stored.
    EXPECT_NE(test::read_file(dir_.file("data/morvane-persist/state.json"))
                  .find(R"("device_certificate_pem":"-----BEGIN CERTIFICATE-----\n)"),
              std::string::npos);

    // A newer release and a file that is no manifest are dropped in while
    // the server runs; the second start uses the stored credentials.
    publish(2, {{"app.conf", "mode=second\n"}, {"data.bin", binary}});
    // The server has to warn about this file and still offer release 2.
    test::write_file(server_.releases() + "/notes.json", "not a manifest");
    const auto second = run_agent();
    ASSERT_EQ(second.exit_code, 0) << second.err;
    EXPECT_EQ(test::read_file(device("app.conf")), "mode=second\n");
    // No enroll or identity request this time: the agent uses the credentials it stored on the
    // first start.
    EXPECT_EQ(new_events(),
              (std::vector<std::string>{"metadata/200", "manifest/200", "update_event:started/200",
                                        "update_event:success/200"}));
    // The list is a temporary, so the line is copied out of it. The comparison just above has
    // established that the last event is the "success" report.
    const auto last = server_.events().back().line;
    EXPECT_NE(last.find(R"("original_version":"2","update_version":"2","original_id":"release-2")"),
              std::string::npos)
        << last;
    EXPECT_NE(server_.out().find("warning: skipping release notes.json: invalid manifest format"),
              std::string::npos)
        << server_.out();

    // Up to date: nothing new to serve.
    const auto third = run_agent();
    ASSERT_EQ(third.exit_code, 0) << third.err;
    // 204 is the server's answer when it has nothing newer for this device. No update events may
    // follow it.
    EXPECT_EQ(new_events(), (std::vector<std::string>{"metadata/200", "manifest/204"}));
    EXPECT_NE(third.err.find("No update available"), std::string::npos) << third.err;
    EXPECT_EQ(server_.stop(), 0);
}

// Runs the whole flow once for each key kind and uses the kind as the test name suffix, so values
// must consist of characters allowed in a test name.
INSTANTIATE_TEST_SUITE_P(KeyKinds, DevApiFlow, ::testing::Values("minisign", "ecdsa", "cms"),
                         [](const auto& info) { return info.param; });

std::unique_ptr<httplib::SSLClient> client(const DevApi& server) {
    // The last colon in the URL is the one before the port, and stoi stops at the slash after it.
    const auto port = std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1));
    auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    cli->set_ca_cert_path(QOR_TEST_CA_DIR "/ca.pem");
    // Keeps verification on, so each request also proves that the server presents a certificate
    // issued by the test CA.
    cli->enable_server_certificate_verification(true);
    return cli;
}

// Returns the id and token, or two empty strings when there is no reply, a status other than 200
// or a body that is not JSON. Callers recognise failure by the empty id.
std::pair<std::string, std::string> enrol(httplib::SSLClient& cli, const httplib::Headers& headers) {
    const auto reply = cli.Post("/enroll", headers, "label=bench+unit", "application/x-www-form-urlencoded");
    if (!reply || reply->status != 200) {
        return {};
    }
    auto value = json::parse(reply->body);
    return value ? std::pair{member(*value, "device_id"), member(*value, "device_token")}
                 : std::pair<std::string, std::string>{};
}

// Every request here except those below /files/ leaves one event, and the list near the end
// expects them in this order. Adding or moving a request means changing that list too.
TEST(DevApi, RefusesWrongCredentialsServesRangesAndStopsOnSigterm) {
    test::TempDir dir;
    DevApi server(dir, {"--enrollment-token", "enrol-secret"});
    const auto owner = client(server);
    auto& cli = *owner;

    // An empty id alone could also mean a failed connection. The two enroll/401 entries checked at
    // the end show that the server really refused.
    EXPECT_EQ(enrol(cli, {{"Morvane-Device-Enrollment-Token", "guess"}}).first, "");
    EXPECT_EQ(enrol(cli, {}).first, "");
    const auto [id, token] = enrol(cli, {{"Morvane-Device-Enrollment-Token", "enrol-secret"}});
    ASSERT_TRUE(id.starts_with("dev-")) << id;
    ASSERT_EQ(token.size(), 64u);

    // Gives -1 when there is no reply, which no expected status can match.
    const auto status = [&cli](const httplib::Headers& headers) {
        const auto reply = cli.Get("/manifest", headers);
        return reply ? reply->status : -1;
    };
    EXPECT_EQ(status({{"Authorization", "Bearer " + token}, {"Morvane-Device-ID", id}}),
              204);  // no release yet
    EXPECT_EQ(status({{"Morvane-Device-ID", id}}), 401);
    // One extra character at the end must be refused, so a matching beginning is not enough. The
    // following requests use a good token with another device's id, and with no id at all.
    EXPECT_EQ(status({{"Authorization", "Bearer " + token + "x"}, {"Morvane-Device-ID", id}}), 401);
    EXPECT_EQ(status({{"Authorization", "Bearer " + token}, {"Morvane-Device-ID", "dev-other"}}), 401);
    EXPECT_EQ(status({{"Authorization", "Bearer " + token}}), 401);
    const auto event =
        cli.Post("/update_events", {{"Authorization", "Bearer " + token}, {"Morvane-Device-ID", id}},
                 "update_version=3", "application/x-www-form-urlencoded");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->status, 400);  // no "event"
    // httplib's own multipart layout (no CRLF before the first boundary, one
    // after the last) is read too; a body without a "file" part is refused.
    const httplib::Headers auth = {{"Authorization", "Bearer " + token}, {"Morvane-Device-ID", id}};
    const auto upload = cli.Post("/metadata", auth, {{"file", "abc", "m.txt", "text/plain"}});
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, 200);
    const auto no_file = cli.Post("/metadata", auth, {{"other", "abc", "m.txt", "text/plain"}});
    ASSERT_TRUE(no_file);
    EXPECT_EQ(no_file->status, 400);

    // Ten bytes served under /files/.
    test::write_file(server.files() + "/ten.bin", "0123456789");
    test::write_file(dir.file("devapi/secret.txt"), "outside");
    // HEAD must announce the full length of 10 without sending the body.
    const auto head = cli.Head("/files/ten.bin");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->get_header_value("Content-Length"), "10");
    struct RangeCase {
        std::string range;
        int status;
        std::string content_range;
        std::string body;
    };
    // Both ends of a range are inclusive, so 0-4 is five bytes. An end beyond the file is cut to
    // the last byte, 9, and "-3" means the last three bytes, starting at 10 - 3 = 7. A start of 10
    // lies past the end and gives 416, with the size alone in Content-Range.
    for (const RangeCase& c : std::vector<RangeCase>{{"bytes=0-4", 206, "bytes 0-4/10", "01234"},
                                                     {"bytes=0-5242880", 206, "bytes 0-9/10", "0123456789"},
                                                     {"bytes=7-", 206, "bytes 7-9/10", "789"},
                                                     {"bytes=-3", 206, "bytes 7-9/10", "789"},
                                                     {"bytes=10-20", 416, "bytes */10", ""}}) {
        const auto reply = cli.Get("/files/ten.bin", {{"Range", c.range}});
        ASSERT_TRUE(reply) << c.range;
        EXPECT_EQ(reply->status, c.status) << c.range;
        EXPECT_EQ(reply->get_header_value("Content-Range"), c.content_range) << c.range;
        EXPECT_EQ(reply->body, c.body) << c.range;
    }
    // secret.txt exists one level above the files folder, so the first two requests get 404
    // because leaving the folder is refused and not because the target is absent. The second hides
    // the slash as %2f.
    for (const char* path : {"/files/../secret.txt", "/files/..%2fsecret.txt", "/files/missing"}) {
        const auto reply = cli.Get(path);
        ASSERT_TRUE(reply) << path;
        EXPECT_EQ(reply->status, 404) << path;
    }

    // The server must have ended before its output is searched for the final "stopped" line.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_NE(server.out().find("\nstopped\n"), std::string::npos) << server.out();
    std::vector<std::string> seen;
    for (const Event& e : server.events()) {
        seen.push_back(e.kind + "/" + std::to_string(e.status));
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"enroll/401", "enroll/401", "enroll/200", "manifest/204",
                                              "manifest/401", "manifest/401", "manifest/401", "manifest/401",
                                              "update_event/400", "metadata/200", "metadata/400"}));
    EXPECT_NE(server.out().find(R"(uploaded "m.txt", 3 bytes (text/plain) (200))"), std::string::npos)
        << server.out();
    // Secrets are checked, never recorded.
    const std::string log = test::read_file(server.events_log()) + server.out();
    // The log joins the events file and stdout. Neither may contain the issued token, the
    // configured enrolment token or the wrong one that was tried.
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("enrol-secret"), std::string::npos);
    EXPECT_EQ(log.find("guess"), std::string::npos);
}

TEST(DevApi, FixedTokenAndIdentityKeepDevicesWorkingAcrossARestart) {
    test::TempDir dir;
    const test::CertificatePem identity = test::make_certificate(test::ServerKind::Trusted);
    // Both server runs get the same options. The fixed token is what lets a device from the first
    // run be accepted by the second.
    const std::vector<std::string> options = {"--device-token", "shared-token",
                                              "--device-cert",  dir.write("id.pem", identity.certificate),
                                              "--device-key",   dir.write("id.key", identity.private_key)};
    std::string id;
    {
        // The inner block ends the first server through its destructor before the second starts.
        // The id is declared outside because it has to survive the block.
        DevApi server(dir, options);
        const auto owner = client(server);
        auto& cli = *owner;
        // No --enrollment-token was given, so any value is accepted here.
        const auto enrolled = enrol(cli, {{"Morvane-Device-Enrollment-Token", "anything"}});
        id = enrolled.first;
        EXPECT_EQ(enrolled.second, "shared-token");
        const auto reply =
            cli.Get("/identity", {{"Authorization", "Bearer shared-token"}, {"Morvane-Device-ID", id}});
        ASSERT_TRUE(reply);
        auto value = json::parse(reply->body);
        ASSERT_TRUE(value) << reply->body;
        // The configured certificate and key must come back unchanged, line breaks included.
        EXPECT_EQ(member(*value, "device_certificate_pem"), identity.certificate);
        EXPECT_EQ(member(*value, "device_private_key_pem"), identity.private_key);
    }
    DevApi restarted(dir, options);
    const auto owner = client(restarted);
    auto& cli = *owner;
    // The device does not enrol again: it sends its old id with the shared token. The 204 expected
    // below means the credentials were accepted and there is no release to offer.
    const auto reply =
        cli.Get("/manifest", {{"Authorization", "Bearer shared-token"}, {"Morvane-Device-ID", id}});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 204);

    // Usage errors exit with status 2 before anything starts.
    EXPECT_EQ(test::run_process(QOR_DEVAPI_TOOL, {"--listen", "nowhere"}).exit_code, 2);
    EXPECT_EQ(test::run_process(QOR_DEVAPI_TOOL, {"--cert", "c.pem", "--key", "k.pem"}).exit_code, 2);
}

TEST(DevApi, HelperScriptMakesCertificatesTheServerUses) {
    test::TempDir dir;
    // Must run before the server is started through the script, since it creates the certificates
    // that serve uses.
    const auto setup = test::run_process(
        "/bin/bash", {std::string(QOR_SOURCE_DIR) + "/scripts/devapi.sh", "setup", dir.file("devapi")});
    ASSERT_EQ(setup.exit_code, 0) << setup.err;
    // The script prints the build option that makes an agent trust its CA, with the path of the
    // file it has just made.
    EXPECT_NE(setup.out.find("-DQOR_EXTRA_CA_FILE=" + dir.file("devapi/ca.pem")), std::string::npos)
        << setup.out;

    DevApi server(dir, DevApi::ThroughScript{});
    const auto port = std::stoi(server.base_url().substr(server.base_url().rfind(':') + 1));
    // Verification also compares the host name, so the certificate has to cover both the address
    // and the name.
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        httplib::SSLClient cli(host, port);
        cli.set_ca_cert_path(dir.file("devapi/ca.pem"));
        cli.enable_server_certificate_verification(true);
        // Sends no enrolment token, because this server is started without one.
        const auto reply = cli.Post("/enroll", "label=x", "application/x-www-form-urlencoded");
        ASSERT_TRUE(reply) << host << ": " << httplib::to_string(reply.error());
        EXPECT_EQ(reply->status, 200);
    }
    // A status of 0 also depends on the script using exec. Otherwise the signal would reach bash
    // and not the server.
    EXPECT_EQ(server.stop(), 0);
    // One enrolment per host name, and no other requests.
    EXPECT_EQ(server.events().size(), 2u);
}

}  // namespace
}  // namespace qor
