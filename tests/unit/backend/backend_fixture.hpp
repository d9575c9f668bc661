// Shared set-up of the backend tests: a loopback device API, a configuration
// (and, on request, a state) in a scratch directory, and the log records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/log.hpp"
#include "net/device_api.hpp"
#include "support/https_server.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace qor::backend::testing {

class BackendTest : public ::testing::Test {
protected:
    // Replaces the configuration with `cfg` moved to a persistent directory in `dir`.
    config::Config& use_config(config::Config cfg = {}) {
        cfg.persistent_directory = dir.path() + "/morvane-persist";
        std::filesystem::create_directories(cfg.persistent_directory);
        cfg.network_timeout = std::chrono::seconds(5);
        cfg.skip_signature = true;
        config_ = std::move(cfg);
        return config_;
    }

    // Replaces the state with one for "dev-1" holding `queue`.
    config::Persist& use_state(std::vector<config::QueuedRequest> queue = {}) {
        state_ = std::make_unique<config::Persist>();
        state_->device_id = "dev-1";
        state_->device_token = "tok 1";
        state_->nw_reqs.load(std::move(queue));
        state_->file_path = config::state_file_path(config_);
        return *state_;
    }

    [[nodiscard]] const config::Config& cfg() const { return config_; }
    [[nodiscard]] config::Persist& state() const { return *state_; }

    // The device API at `base_url` (the test server by default) with the
    // state's credentials, or none before there is a state.
    [[nodiscard]] net::DeviceApi device_api(std::string base_url = {}) const {
        net::Credentials credentials;
        if (state_) {
            credentials = {state_->device_id, state_->device_token};
        }
        return net::DeviceApi(base_url.empty() ? server.base_url() : std::move(base_url),
                              config_.network_timeout, std::move(credentials));
    }

    [[nodiscard]] std::string state_file() const { return test::read_file(config::state_file_path(config_)); }

    // Messages of the given level, in order.
    [[nodiscard]] std::vector<std::string> messages(log::Level level) const { return logs_.messages(level); }

    test::TempDir dir;
    test::TestServer server;

private:
    config::Config config_;
    std::unique_ptr<config::Persist> state_;
    test::LogCapture logs_;
};

}  // namespace qor::backend::testing
