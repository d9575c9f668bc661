// The releases folder: every *.json file is a signed manifest; the newest is
// the one with the highest version, ties broken by the larger ts text, then
// by the larger file name. Scanned anew on every request, so a release
// dropped in while the agent polls is served at its next check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::devapi {

struct Release {
    std::string file;   // file name within the folder
    std::string bytes;  // served exactly as stored
    std::string id;
    std::string ts;
    std::uint32_t version = 0;
};

struct ReleaseScan {
    std::optional<Release> newest;
    // One line per file that is not a manifest or cannot be read.
    std::vector<std::string> problems;
};

[[nodiscard]] ReleaseScan scan_releases(const std::string& dir);

}  // namespace qor::devapi
