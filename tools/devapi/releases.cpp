/*
 * Finds the newest manifest in a folder with a single pass that keeps the best release so far.
 * scan_releases reads and parses each file that manifest_files lists; a file that fails becomes a
 * line in problems and the scan goes on. Nothing is kept between calls, so concurrent scans share
 * no state.
 */
#include "releases.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <tuple>

#include "manifest/manifest.hpp"
#include "platform/fs.hpp"

namespace qor::devapi {
namespace {

// tie compares member by member and looks at ts only for equal versions. Versions compare as
// numbers, so 10 beats 9, but ts compares as text. The file name settles the rest, as names within
// a folder differ.
bool newer(const Release& a, const Release& b) {
    return std::tie(a.version, a.ts, a.file) > std::tie(b.version, b.ts, b.file);
}

std::vector<std::filesystem::path> manifest_files(const std::string& dir,
                                                  std::vector<std::string>& problems) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code forms of the constructor and of increment don't throw; an error ends the loop
    // and is reported below, and the files found so far are still used.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json" && it->is_regular_file(ec)) {
            files.push_back(it->path());
        }
    }
    if (ec) {
        problems.push_back("can't list " + dir + ": " + ec.message());
    }
    // A directory is listed in no fixed order; sorting makes the problems come out in the same
    // order at every scan.
    std::ranges::sort(files);
    return files;
}

}  // namespace

ReleaseScan scan_releases(const std::string& dir) {
    ReleaseScan scan;
    for (const auto& path : manifest_files(dir, scan.problems)) {
        const std::string name = path.filename().string();
        auto bytes = platform::read_text_file(path.string());
        if (!bytes) {
            scan.problems.push_back(name + ": " + bytes.error().report());
            continue;
        }
        auto info = manifest::parse_manifest(*bytes);
        if (!info) {
            scan.problems.push_back(name + ": " + info.error().message() +
                                    (info.error().cause() ? ": " + info.error().cause()->message() : ""));
            continue;
        }
        // The bytes are moved in only after parsing has read them.
        Release release{name, std::move(*bytes), info->id, info->ts, info->version};
        if (!scan.newest || newer(release, *scan.newest)) {
            scan.newest = std::move(release);
        }
    }
    return scan;
}

}  // namespace qor::devapi
