// Internal to the manifest module: every field of the manifest records,
// described once in file order. Reading, writing, comparing and the debug
// renderings all walk these tables, so a new field is added in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "manifest/manifest.hpp"

namespace qor::manifest::fields {

struct Options {
    // Compared as a path: "/a//b/./c" and "/a/b/c" name the same file.
    bool path = false;
    // Left out of the written record when absent, rather than written as null.
    bool omit_when_absent = false;
    // Checked for its type when read but not taken: whoever loads a manifest
    // file sets it.
    bool not_read = false;
};

template <class Record, class T>
struct Field {
    using Value = T;
    std::string_view name;
    T Record::* member;
    Options options;
};

template <class Record, class T>
constexpr Field<Record, T> field(std::string_view name, T Record::* member, Options options = {}) {
    return {name, member, options};
}

inline constexpr auto kFileEntry = std::tuple{
    field("name", &FileEntry::name),
    field("install_location", &FileEntry::install_location, {.path = true}),
    field("download_location", &FileEntry::download_location),
    field("hash", &FileEntry::hash),
    field("pre_install", &FileEntry::pre_install),
    field("post_install", &FileEntry::post_install),
    field("file_type", &FileEntry::file_type, {.omit_when_absent = true}),
};

inline constexpr auto kRootfsEntry = std::tuple{
    field("name", &RootfsEntry::name),
    field("download_location", &RootfsEntry::download_location),
    field("hash", &RootfsEntry::hash),
    field("pre_install", &RootfsEntry::pre_install),
    field("post_install", &RootfsEntry::post_install),
};

inline constexpr auto kManifestInfo = std::tuple{
    field("comment", &ManifestInfo::comment),
    field("id", &ManifestInfo::id),
    field("ts", &ManifestInfo::ts),
    field("version", &ManifestInfo::version),
    field("name", &ManifestInfo::name),
    field("signature", &ManifestInfo::signature),
    field("pre_install", &ManifestInfo::pre_install),
    field("post_install", &ManifestInfo::post_install),
    field("post_reboot", &ManifestInfo::post_reboot),
    field("rootfs", &ManifestInfo::rootfs),
    field("files", &ManifestInfo::files),
    field("status", &ManifestInfo::status),
    field("path", &ManifestInfo::path, {.not_read = true}),
};

// Calls `visit` with each field of `table`, in order.
template <class Table, class Visit>
constexpr void for_each(const Table& table, Visit&& visit) {
    std::apply([&visit](const auto&... f) { (visit(f), ...); }, table);
}

template <class Table>
std::vector<std::string_view> names(const Table& table) {
    std::vector<std::string_view> out;
    for_each(table, [&out](const auto& f) { out.push_back(f.name); });
    return out;
}

}  // namespace qor::manifest::fields
