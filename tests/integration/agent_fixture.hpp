// End-to-end fixture: a device with configured credentials, a trusted
// minisign key, a loopback device API, and the real `qor` binary.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "support/https_server.hpp"
#include "support/process.hpp"
#include "support/release.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor::test {

class AgentTest : public ::testing::Test {
protected:
    AgentTest();

    // Configuration keys added to (or replacing) the defaults, as JSON members
    // without braces, e.g. R"("anti_rollback_enable":true)".
    void write_config(const std::string& extra = "", bool single_check = true);
    ProcessResult run_agent(const std::vector<std::string>& extra_args = {},
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

    // A signed manifest of `version` holding `files`.
    manifest::ManifestInfo release(std::uint32_t version, std::vector<manifest::FileEntry> files) const;
    std::string sign(const manifest::ManifestInfo& info) const;
    // Serves the signed manifest at /manifest and returns its text.
    std::string serve_manifest(const manifest::ManifestInfo& info);
    // Serves `content` at /files/{name} and returns a file entry for it.
    manifest::FileEntry served_file(const std::string& name, const std::string& install_location,
                                    const std::string& content);
    // Event names received at "update_events", in order.
    std::vector<std::string> events() const;

    std::string persist(const std::string& name = "") const;
    std::string device(const std::string& name = "") const;
    std::string script(const std::string& name, const std::string& body) const;

    TempDir dir_;
    StderrMode stderr_mode_ = StderrMode::Captured;  // for the next run_agent
    bool measure_peak_rss_ = false;                  // for the next run_agent
    std::function<bool()> kill_when_;                // for the next run_agent: `kill_signal_` once true
    int kill_signal_ = SIGKILL;                      // for the next run_agent
    std::string log_level_ = "info";                 // for the next run_agent
    // The configured device certificate and key, as JSON members.
    std::string device_pems_ = R"("device_certificate_pem":"cert","device_private_key_pem":"key")";
    TestServer server_;
    MinisignKey key_;
    std::string config_path_;
};

}  // namespace qor::test
