#include "backend/backend.hpp"

#include <gtest/gtest.h>

#include "backend_fixture.hpp"

namespace qor::backend {
namespace {

using BackendBaseUrl = testing::BackendTest;

TEST_F(BackendBaseUrl, EnvironmentWinsWhenItIsUtf8) {
    ::unsetenv("MORVANE_BACKEND_DEVICE");
    ::setenv("MORVANE_BACKEND_DEVICE", "https://x.example/a b\xc3\xa9", 1);
    EXPECT_EQ(backend_base_url(), "https://x.example/a b\xc3\xa9");
    ::setenv("MORVANE_BACKEND_DEVICE", "https://x.example/\xff/", 1);
    EXPECT_EQ(backend_base_url(), QOR_DEFAULT_BACKEND_URL);
    ::unsetenv("MORVANE_BACKEND_DEVICE");
    EXPECT_EQ(backend_base_url(), QOR_DEFAULT_BACKEND_URL);
    EXPECT_TRUE(std::string_view(QOR_DEFAULT_BACKEND_URL).starts_with("https://"));
    EXPECT_TRUE(std::string_view(QOR_DEFAULT_BACKEND_URL).ends_with("/"));
}

TEST_F(BackendBaseUrl, PostHeadersInOrderForBothModes) {
    use_config();
    use_state().device_token = " d-token ";
    const BackendPost enrol = backend_post(device_api(), "enroll", "e-token");
    EXPECT_EQ(enrol.request.method, "POST");
    EXPECT_EQ(enrol.request.url, server.url("enroll"));
    ASSERT_EQ(enrol.request.headers.size(), 2u);
    EXPECT_EQ(enrol.request.headers[0].name, "Content-Type");
    EXPECT_EQ(enrol.request.headers[0].value, "application/x-www-form-urlencoded");
    EXPECT_EQ(enrol.request.headers[1].name, "Morvane-Device-Enrollment-Token");
    EXPECT_EQ(enrol.request.headers[1].value, "e-token");

    const BackendPost device = backend_post(device_api(), "update_events");
    EXPECT_EQ(device.request.url, server.url("update_events"));
    ASSERT_EQ(device.request.headers.size(), 3u);
    EXPECT_EQ(device.request.headers[0].name, "Content-Type");
    EXPECT_EQ(device.request.headers[1].name, "Authorization");
    EXPECT_EQ(device.request.headers[1].value, "Bearer  d-token ");
    EXPECT_EQ(device.request.headers[2].name, "Morvane-Device-ID");
    EXPECT_EQ(device.request.headers[2].value, "dev-1");
}

}  // namespace
}  // namespace qor::backend
