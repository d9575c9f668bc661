// Cost of `read_manifest` (parse + signature check) for one signed manifest
// and the one key that verifies it. Prints microseconds per call.
//
//     manifest_bench PUBLIC_KEY_ENTRY SIGNED_MANIFEST_FILE [ITERATIONS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.hpp"
#include "config/pubkey.hpp"
#include "core/log.hpp"
#include "manifest/read.hpp"

int main(int argc, char** argv) {
    // The iteration count is optional, so two arguments are enough.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PUBLIC_KEY_ENTRY SIGNED_MANIFEST_FILE [ITERATIONS]\n", argv[0]);
        return 2;
    }
    auto key = qor::config::parse_public_key(argv[1]);
    if (!key) {
        std::fprintf(stderr, "%s\n", key.error().report().c_str());
        return 1;
    }
    qor::config::Config config;
    config.public_keys.push_back(*key);
    // Only errors may still be logged, so writing log records does not add to the measured time.
    qor::log::set_max_level(qor::log::Level::Error);

    std::ifstream in(argv[2], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string manifest = text.str();
    const int iterations = argc > 3 ? std::atoi(argv[3]) : 1000;

    // One untimed call first: a manifest that does not parse or verify ends the run here with its
    // error report, before the clock starts.
    if (auto first = qor::manifest::read_manifest(config, manifest); !first) {
        std::fprintf(stderr, "%s\n", first.error().report().c_str());
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < iterations; ++i) {
        // The result is still tested on every pass; a failure ends the run with status 1 and
        // prints no figure.
        if (!qor::manifest::read_manifest(config, manifest)) {
            return 1;
        }
    }
    const std::chrono::duration<double, std::micro> elapsed = std::chrono::steady_clock::now() - start;
    // Mean per call: 1000 iterations in 250000 microseconds print 250.0.
    std::printf("%.1f\n", elapsed.count() / iterations);
    return 0;
}
