// Fetches one file entry exactly as the update cycle does and prints the
// seconds `fetch_file` took. Run under `/usr/bin/time -v` for the peak RSS of
// this process alone.
//
//     fetch_bench URL SHA256 INSTALL_LOCATION
#include <chrono>
#include <cstdio>
#include <memory>

#include "core/log.hpp"
#include "downloader/downloader.hpp"
#include "net/device_api.hpp"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s URL SHA256 INSTALL_LOCATION\n", argv[0]);
        return 2;
    }
    qor::log::set_max_level(qor::log::Level::Warn);

    qor::manifest::FileEntry entry;
    entry.name = "bench";
    entry.download_location = argv[1];
    entry.hash = argv[2];
    entry.install_location = argv[3];

    // One pool, as an update cycle has.
    qor::net::ConnectionPool connections;
    const qor::net::DeviceApi api =
        qor::net::DeviceApi("https://device-api.invalid/", std::chrono::seconds(30), {"bench", "bench-token"})
            .with_pool(connections);
    const auto start = std::chrono::steady_clock::now();
    const auto result = qor::downloader::fetch_file(entry, api);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().report().c_str());
        return 1;
    }
    std::printf("%.6f\n", elapsed.count());
    return 0;
}
