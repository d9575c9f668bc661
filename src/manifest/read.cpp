#include "manifest/read.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <type_traits>
#include <vector>

#include "config/config.hpp"
#include "core/json.hpp"
#include "manifest/fields.hpp"
#include "platform/fs.hpp"
#include "signatures/verify.hpp"

namespace qor::manifest {
namespace {

// Path components the way the file system sees them: repeated separators, a
// trailing separator and inner "." components make no difference.
std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    if (path.starts_with('/')) {
        out.emplace_back("/");
    }
    bool first = true;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        // A leading "." of a relative path is kept: "./a" and "a" differ.
        const bool kept_dot = part == "." && first && out.empty();
        if (!part.empty() && (part != "." || kept_dot)) {
            out.push_back(part);
        }
        first = false;
    }
    return out;
}

bool same_path(std::string_view a, std::string_view b) {
    return path_components(a) == path_components(b);
}

// Every field equal; path fields name the same place.
template <class Record, class Table>
bool same_record(const Record& a, const Record& b, const Table& table) {
    bool same = true;
    fields::for_each(table, [&](const auto& f) {
        using Value = std::decay_t<decltype(f)>::Value;
        if constexpr (std::is_same_v<Value, std::string>) {
            if (f.options.path) {
                same = same && same_path(a.*(f.member), b.*(f.member));
                return;
            }
        }
        same = same && a.*(f.member) == b.*(f.member);
    });
    return same;
}

bool same_entry(const FileEntry& a, const FileEntry& b) {
    return same_record(a, b, fields::kFileEntry);
}

bool same_rootfs(const RootfsEntry& a, const RootfsEntry& b) {
    return same_record(a, b, fields::kRootfsEntry);
}

std::string file_path(const config::Config& config, ManifestFile which) {
    return which == ManifestFile::Current ? config::manifest_current_path(config)
                                          : config::manifest_tentative_path(config);
}

// What the agent saves of a manifest it accepts must read back. A text in
// the compact forms the reader takes (arrays, absent keys) grows when it is
// written out whole, with its status and path; only then is it checked.
Result<void> check_keepable(const config::Config& config, const ManifestInfo& info, std::size_t text_size) {
    // The longest status name.
    auto bytes =
        serialize_manifest_as(info, UpdateStatus::BlockedDowngrade, config::manifest_tentative_path(config));
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    if (bytes->size() <= text_size) {
        return {};
    }
    if (bytes->size() > kMaxManifestFile) {
        return fail(
            fmt::format("written out whole it takes {} bytes, more than the {} a manifest file may hold",
                        bytes->size(), kMaxManifestFile));
    }
    // Its values are those just read: what can differ is its size, so the
    // JSON tree is enough (no second copy of the release is made).
    if (auto back = json::parse(*bytes); !back) {
        return fail("written out whole it would not read back",
                    Error("invalid manifest format", std::move(back.error())));
    }
    return {};
}

}  // namespace

Result<std::optional<std::size_t>> verify_manifest(const ManifestInfo& info,
                                                   const std::vector<config::Pubkey>& keys,
                                                   bool skip_signature) {
    auto payload = signed_payload(info);
    if (!payload) {
        return std::unexpected(std::move(payload.error()));
    }
    return signatures::verify_signature(*payload, info.signature, keys, skip_signature);
}

Result<Manifest> read_manifest(const config::Config& cfg, std::string_view text) {
    auto info = parse_manifest(text);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    auto verified = verify_manifest(*info, cfg.public_keys, cfg.skip_signature.value_or(false));
    if (!verified) {
        return std::unexpected(std::move(verified.error()));
    }
    if (auto keepable = check_keepable(cfg, *info, text.size()); !keepable) {
        return std::unexpected(Error("invalid manifest format", std::move(keepable.error())));
    }
    info->path.reset();
    return Manifest(std::move(*info));
}

Result<Manifest> load_manifest_file(const config::Config& config, ManifestFile which) {
    std::string path = file_path(config, which);
    auto text = platform::read_text_file(path, kMaxManifestFile);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto manifest = read_manifest(config, *text);
    if (!manifest) {
        return std::unexpected(std::move(manifest.error()));
    }
    manifest->info().path = std::move(path);
    return manifest;
}

ManifestDelta manifest_delta(const config::Config& config, const Manifest& manifest) {
    const ManifestInfo& next = manifest.info();
    auto installed = load_manifest_file(config, ManifestFile::Current);
    if (!installed) {
        return ManifestDelta{next.files, next.rootfs};
    }
    const ManifestInfo& current = installed->info();
    ManifestDelta delta;
    for (const FileEntry& f : next.files) {
        const bool unchanged = std::any_of(current.files.begin(), current.files.end(),
                                           [&f](const FileEntry& old) { return same_entry(f, old); });
        if (!unchanged) {
            delta.files.push_back(f);
        }
    }
    if (next.rootfs && !(current.rootfs && same_rootfs(*next.rootfs, *current.rootfs))) {
        delta.rootfs = next.rootfs;
    }
    write_back(*installed);
    return delta;
}

}  // namespace qor::manifest
