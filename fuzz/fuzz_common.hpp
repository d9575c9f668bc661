// Shared pieces of the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/pubkey.hpp"
#include "core/log.hpp"

// A broken invariant that is not a memory error: abort so that libFuzzer
// keeps the input as a crash.
#define QOR_FUZZ_CHECK(cond)                                                                    \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace qor::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Log records would only slow the run down.
inline void quiet() {
    log::set_max_level(log::Level::Off);
}

// Reads a file of the fuzz source folder (keys), aborting when it is missing.
std::string read_source_file(const std::string& relative);

// The `public_keys` entry of the fixed key of a kind ("eddsa", "ecdsa",
// "pivit") from keys/<kind>.txt; the seeds hold manifests and signatures it
// verifies.
std::string key_entry(std::string_view kind);
// That key, parsed.
config::Pubkey fixed_key(std::string_view kind);

// A new empty directory below $TMPDIR (or /tmp), removed at exit.
std::string scratch_directory(std::string_view name);
// Creates or replaces a file's content; aborts on failure.
void write_scratch_file(const std::string& path, std::string_view bytes);

}  // namespace qor::fuzz
