// Shared set-up for downloader tests: the device-API client (its time-out
// and the device token every request must carry), a scratch directory, the
// log records of the downloader, and ranges of local files read as a
// download reads them.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "downloader/background_writer.hpp"
#include "downloader/downloader.hpp"
#include "downloader/file_io.hpp"
#include "downloader/local_file.hpp"
#include "manifest/manifest.hpp"
#include "net/device_api.hpp"
#include "support/log_capture.hpp"
#include "support/noise.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace qor::downloader::testing {

inline constexpr const char* kDeviceToken = "tok-3f9a";

// With a pool of the test thread, as the update cycle has one.
inline const net::DeviceApi& device_api() {
    static net::ConnectionPool connections;
    static const net::DeviceApi api =
        net::DeviceApi("https://device-api.invalid/", std::chrono::seconds(30), {"dev", kDeviceToken})
            .with_pool(connections);
    return api;
}

// The downloader's calls with the device-API client, as the update cycle makes them.
inline Result<void> fetch_file(const manifest::FileEntry& entry) {
    return downloader::fetch_file(entry, device_api());
}

// The inclusive byte range `start`..`end` of the local file `path`, read
// the way a download reads a local source.
inline Result<std::string> fetch_range(const std::string& path, std::uint64_t start, std::uint64_t end) {
    auto fd = detail::open_for_reading(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    std::vector<char> buffer(detail::BackgroundWriter::kBlockSize);
    detail::LocalFile file(std::move(*fd), buffer);
    std::string out;
    auto streamed = file.stream(start, end, [&out](std::string_view bytes) -> Result<void> {
        out.append(bytes);
        return {};
    });
    if (!streamed) {
        return std::unexpected(std::move(streamed.error()));
    }
    return out;
}

class DownloaderTest : public ::testing::Test {
protected:
    // The downloader's messages, in order.
    [[nodiscard]] std::vector<std::string> logs() const { return log_.messages("qor::downloader"); }

    [[nodiscard]] manifest::FileEntry entry(const std::string& install, const std::string& location,
                                            const std::string& hash) const {
        manifest::FileEntry e;
        e.name = "f";
        e.install_location = install;
        e.download_location = location;
        e.hash = hash;
        return e;
    }

    // Compresses with the real zstd tool.
    [[nodiscard]] std::string zstd_compress(const std::string& content) const {
        const std::string in = dir_.write("zstd-input", content);
        const auto result = test::run_process("/usr/bin/env", {"zstd", "-q", "-f", in, "-o", in + ".zst"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        return test::read_file(in + ".zst");
    }

    test::TempDir dir_;
    test::LogCapture log_{log::Level::Info};
};

using test::noise;

// Reference digest, lower-case hex.
inline std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += fmt::format("{:02x}", digest[i]);
    }
    return hex;
}

}  // namespace qor::downloader::testing
