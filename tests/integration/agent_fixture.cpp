/*
 * Builds a throwaway device in a temporary directory and runs the agent against a loopback server.
 * The constructor prepares the device directory, the event endpoint and a default configuration. A
 * test then serves files and a signed manifest, calls run_agent, and inspects the device, the
 * persistent files and the received events. The helpers share one directory, server and key, so
 * the configured key matches the signatures and the file URLs point at the served replies.
 */
#include "agent_fixture.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "core/url.hpp"

namespace qor::test {

// The key is created from dir_, so dir_ has to stay declared before key_ in the class.
AgentTest::AgentTest() : key_(make_minisign_key(dir_, "release")) {
    std::filesystem::create_directories(device());
    server_.reply("POST", "/update_events", Reply{200, ""});
    write_config();
}

std::string AgentTest::persist(const std::string& name) const {
    const std::string base = dir_.file("data/morvane-persist");
    return name.empty() ? base : base + "/" + name;
}

std::string AgentTest::device(const std::string& name) const {
    const std::string base = dir_.file("device");
    return name.empty() ? base : base + "/" + name;
}

// Rewrites the same config.json from scratch: members passed as extra in an earlier call are gone,
// and a call without arguments restores the defaults.
void AgentTest::write_config(const std::string& extra, bool single_check) {
    std::string json = "{\"persistent_directory\":\"" + dir_.file("data") +
                       "\",\"name\":\"test device\",\"public_keys\":[\"" + key_.entry +
                       "\"],\"device_id\":\"dev-1\",\"device_token\":\"tok-1\"," + device_pems_ +
                       ",\"single_check\":" + (single_check ? "true" : "false");
    if (!extra.empty()) {
        json += "," + extra;
    }
    json += "}";
    config_path_ = dir_.write("config.json", json);
}

// The mode, measuring and kill settings are read from the fields at each call and not reset here,
// so a value set once also applies to later runs in the same test.
ProcessResult AgentTest::run_agent(const std::vector<std::string>& extra_args,
                                   std::chrono::milliseconds timeout) {
    std::vector<std::string> args = {"--config", config_path_, "--log-level", log_level_};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    ProcessOptions options;
    options.env["MORVANE_BACKEND_DEVICE"] = server_.base_url();
    options.cwd = dir_.path();
    options.timeout = timeout;
    options.stderr_mode = stderr_mode_;
    options.measure_peak_rss = measure_peak_rss_;
    options.kill_when = kill_when_;
    options.kill_signal = kill_signal_;
    return run_qor(args, options);
}

manifest::ManifestInfo AgentTest::release(std::uint32_t version,
                                          std::vector<manifest::FileEntry> files) const {
    manifest::ManifestInfo info;
    info.id = "release-" + std::to_string(version);
    info.ts = "2026-12-15T00:00:00Z";
    info.version = version;
    info.name = "Release " + std::to_string(version);
    info.files = std::move(files);
    return info;
}

std::string AgentTest::sign(const manifest::ManifestInfo& info) const {
    return signed_manifest(dir_, key_, info);
}

std::string AgentTest::serve_manifest(const manifest::ManifestInfo& info) {
    std::string text = sign(info);
    server_.reply("GET", "/manifest", Reply{200, text, "application/json"});
    return text;
}

manifest::FileEntry AgentTest::served_file(const std::string& name, const std::string& install_location,
                                           const std::string& content) {
    // The reply path and the URL in the entry are both built from the name and have to stay in
    // step, or the agent would ask for a path that is not served.
    server_.reply("GET", "/files/" + name, Reply{200, content, "application/octet-stream"});
    return file_entry(name, install_location, server_.url("files/" + name), content);
}

std::vector<std::string> AgentTest::events() const {
    std::vector<std::string> names;
    for (const RecordedRequest& r : server_.requests("/update_events")) {
        // In "a=1&event=started&b=2" start is 4 and end is 17, so 7 characters from position 10
        // give "started". When the event is the last field, end is npos and substr stops at the
        // end of the body.
        const auto start = r.body.find("event=");
        const auto end = r.body.find('&', start);
        names.push_back(r.body.substr(start + 6, end - start - 6));
    }
    return names;
}

std::string AgentTest::script(const std::string& name, const std::string& body) const {
    // The shebang line and the executable mode let the returned path be used directly as an
    // install command.
    const std::string path = dir_.write("scripts/" + name, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace qor::test
