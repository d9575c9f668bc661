// Manifest records, their strict JSON reading and byte-exact writing, and
// `Manifest`, the owner of one record while the agent works on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/update_status.hpp"

namespace qor::config {
struct Config;
}

namespace qor::manifest {

struct FileEntry {
    std::string name;
    std::string install_location;
    std::string download_location;
    std::string hash;
    std::optional<std::string> pre_install;
    std::optional<std::string> post_install;
    std::optional<std::string> file_type;

    [[nodiscard]] bool is_archive() const { return file_type && *file_type == "archive"; }
};

// Beside each installed file: its new content from download until it is
// installed ("{install_location}.morvane.new"), and the file it replaces
// until the release is through ("{install_location}.morvane.old").
[[nodiscard]] std::string staging_path(const FileEntry& entry);
[[nodiscard]] std::string backup_path(const FileEntry& entry);

struct RootfsEntry {
    std::string name;
    std::string download_location;
    std::string hash;
    std::optional<std::string> pre_install;
    std::optional<std::string> post_install;
};

struct ManifestInfo {
    std::optional<std::string> comment;
    std::string id;
    std::string ts;
    std::uint32_t version = 0;
    std::string name;
    std::string signature;
    std::optional<std::string> pre_install;
    std::optional<std::string> post_install;
    std::optional<std::string> post_reboot;
    std::optional<RootfsEntry> rootfs;
    std::vector<FileEntry> files;
    std::optional<UpdateStatus> status;
    std::optional<std::string> path;
};

// "invalid manifest format" with the JSON reader's message as cause.
[[nodiscard]] Result<ManifestInfo> parse_manifest(std::string_view text);
// Compact JSON, byte-exact; "path contains invalid UTF-8 characters".
[[nodiscard]] Result<std::string> serialize_manifest(const ManifestInfo& info);
// The manifest as it would be saved with `status` and `path`.
[[nodiscard]] Result<std::string> serialize_manifest_as(const ManifestInfo& info, UpdateStatus status,
                                                        const std::string& path);
// The bytes a release author signs: the compact manifest with an empty
// signature, empty download locations, no status and no path.
[[nodiscard]] Result<std::string> signed_payload(const ManifestInfo& info);

// Single-line debug renderings ("FileEntry { name: ..., ... }").
[[nodiscard]] std::string to_debug_string(const FileEntry& entry);
[[nodiscard]] std::string to_debug_string(const RootfsEntry& entry);
// Multi-line rendering: "Manifest" then one field per line.
[[nodiscard]] std::string to_pretty_string(const ManifestInfo& info);

// Owns a record while the agent works on it; movable, never copied. It is
// saved only by explicit calls (the transaction's, at each status): nothing
// is written when it goes away.
class Manifest {
public:
    explicit Manifest(ManifestInfo info) : info_(std::move(info)) {}
    Manifest(const Manifest&) = delete;
    Manifest& operator=(const Manifest&) = delete;
    Manifest(Manifest&& other) noexcept = default;
    Manifest& operator=(Manifest&& other) noexcept = default;
    ~Manifest() = default;

    [[nodiscard]] ManifestInfo& info() { return info_; }
    [[nodiscard]] const ManifestInfo& info() const { return info_; }

private:
    ManifestInfo info_;
};

// Writes the record to its path (atomically); nothing when no path.
[[nodiscard]] Result<void> save_manifest(const Manifest& manifest);

// Done with a manifest loaded from its file: writes it back as the agent
// writes it (with its own path inside), when that changes the file; a
// failure is logged as "cant write manifest state on disk {error}".
void write_back(const Manifest& manifest);

// Sets the status in memory: Pass moves the manifest to manifest.current,
// Started to manifest.tentative (its `path`); nothing is saved.
void set_status(const config::Config& config, UpdateStatus status, Manifest& manifest);

}  // namespace qor::manifest
