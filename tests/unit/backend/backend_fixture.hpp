// Shared set-up of the backend tests: a loopback device API named by
// "MORVANE_BACKEND_DEVICE", a published configuration (and, on request, a
// published state) in a scratch directory, and the log records.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/log.hpp"
#include "support/https_server.hpp"
#include "support/temp_dir.hpp"

namespace qor::backend::testing {

struct LogRecord {
    log::Level level;
    std::string message;
};

class BackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("MORVANE_BACKEND_DEVICE", server.base_url().c_str(), 1);
        ::unsetenv("MORVANE_TESTING");
        log::set_max_level(log::Level::Trace);
        log::set_observer([this](log::Level level, std::string_view, std::string_view message) {
            std::lock_guard lock(log_lock_);
            logs_.push_back(LogRecord{level, std::string(message)});
        });
    }

    void TearDown() override {
        log::set_observer(nullptr);
        log::set_max_level(log::Level::Error);
        config::reset_state_for_tests();
        config::reset_config_for_tests();
        ::unsetenv("MORVANE_BACKEND_DEVICE");
        ::unsetenv("MORVANE_TESTING");
    }

    // Publishes a configuration whose persistent directory is in `dir`.
    config::Config& publish_config(config::Config cfg = {}) {
        cfg.persistent_directory = dir.path() + "/morvane-persist";
        std::filesystem::create_directories(cfg.persistent_directory);
        cfg.network_timeout = std::chrono::seconds(5);
        cfg.skip_signature = true;
        return config::publish_config(std::move(cfg));
    }

    config::Persist& publish_state(std::vector<config::QueuedRequest> queue = {}) {
        auto persist = std::make_unique<config::Persist>();
        persist->device_id = "dev-1";
        persist->device_token = "tok 1";
        persist->nw_reqs = std::move(queue);
        return config::publish_state(std::move(persist));
    }

    [[nodiscard]] std::string state_file() const { return test::read_file(config::state_file_path()); }

    [[nodiscard]] std::vector<LogRecord> logs() const {
        std::lock_guard lock(log_lock_);
        return logs_;
    }
    // Messages of the given level, in order.
    [[nodiscard]] std::vector<std::string> messages(log::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : logs()) {
            if (r.level == level) {
                out.push_back(r.message);
            }
        }
        return out;
    }

    test::TempDir dir;
    test::TestServer server;

private:
    mutable std::mutex log_lock_;
    std::vector<LogRecord> logs_;
};

}  // namespace qor::backend::testing
