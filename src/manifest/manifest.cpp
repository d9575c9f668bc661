#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace qor::manifest {
namespace {

constexpr std::string_view kTarget = "qor::manifest";

// One declared field: whether it must be present, and how its value is read.
struct Field {
    std::string_view name;
    bool required;
    std::function<Result<void>(const json::Value&)> read;
};

bool before(const json::Pos& a, const json::Pos& b) {
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Reads the present fields in the order they appear in the text, then reports
// the first missing required field, so the first problem in the text is the
// one named.
Result<void> read_fields(const json::StructReader& r, const std::vector<Field>& fields) {
    std::vector<const Field*> present;
    for (const Field& f : fields) {
        if (r.get(f.name) != nullptr) {
            present.push_back(&f);
        }
    }
    // Keys are unique, so no two fields end at the same place and a plain sort keeps the text's order.
    std::ranges::sort(present, [&r](const Field* a, const Field* b) {
        return before(r.get(a->name)->end, r.get(b->name)->end);
    });
    for (const Field* f : present) {
        if (auto ok = f->read(*r.get(f->name)); !ok) {
            return ok;
        }
    }
    for (const Field& f : fields) {
        if (f.required && r.get(f.name) == nullptr) {
            return std::unexpected(r.required(f.name).error());
        }
    }
    return {};
}

Field text(std::string_view name, std::string& out) {
    return {name, true, [&out](const json::Value& v) -> Result<void> {
                auto s = json::as_string(v);
                if (!s) {
                    return std::unexpected(std::move(s.error()));
                }
                out = std::move(*s);
                return {};
            }};
}

Field optional_text(std::string_view name, std::optional<std::string>& out) {
    return {name, false, [&out](const json::Value& v) -> Result<void> {
                auto s = json::as_optional_string(&v);
                if (!s) {
                    return std::unexpected(std::move(s.error()));
                }
                out = std::move(*s);
                return {};
            }};
}

template <class T>
Field optional_record(std::string_view name, std::optional<T>& out, Result<T> (*read)(const json::Value&)) {
    return {name, false, [&out, read](const json::Value& v) -> Result<void> {
                if (v.is_null()) {
                    out.reset();
                    return {};
                }
                auto value = read(v);
                if (!value) {
                    return std::unexpected(std::move(value.error()));
                }
                out = std::move(*value);
                return {};
            }};
}

Result<UpdateStatus> read_status(const json::Value& value) {
    auto name = json::variant_name(value, "UpdateStatus");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    if (auto status = update_status_from_name(*name)) {
        return *status;
    }
    return std::unexpected(json::unknown_variant(
        value, *name,
        {"None", "PendingReboot", "PendingRestart", "Started", "FailUnknown", "FailDownload", "FailInstall",
         "FailReboot", "Pass", "FailPreInstall", "FailPostInstall", "FailStage", "BlockedDowngrade",
         "BlockedInvalid", "Inhibited"}));
}

Result<FileEntry> read_file_entry(const json::Value& value) {
    auto r = json::StructReader::open(value, "FileEntry",
                                      {"name", "install_location", "download_location", "hash", "pre_install",
                                       "post_install", "file_type"});
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    FileEntry e;
    auto ok = read_fields(
        *r, {text("name", e.name), text("install_location", e.install_location),
             text("download_location", e.download_location), text("hash", e.hash),
             optional_text("pre_install", e.pre_install), optional_text("post_install", e.post_install),
             optional_text("file_type", e.file_type)});
    if (!ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return e;
}

Result<RootfsEntry> read_rootfs_entry(const json::Value& value) {
    auto r = json::StructReader::open(value, "RootfsEntry",
                                      {"name", "download_location", "hash", "pre_install", "post_install"});
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    RootfsEntry e;
    auto ok = read_fields(
        *r, {text("name", e.name), text("download_location", e.download_location), text("hash", e.hash),
             optional_text("pre_install", e.pre_install), optional_text("post_install", e.post_install)});
    if (!ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return e;
}

Result<void> read_files(const json::Value& value, std::vector<FileEntry>& out) {
    auto items = json::as_array(value);
    if (!items) {
        return std::unexpected(std::move(items.error()));
    }
    for (const json::Value& item : **items) {
        auto entry = read_file_entry(item);
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        out.push_back(std::move(*entry));
    }
    return {};
}

Result<ManifestInfo> read_info(const json::Value& doc) {
    auto r = json::StructReader::open(doc, "ManifestInfo",
                                      {"comment", "id", "ts", "version", "name", "signature", "pre_install",
                                       "post_install", "post_reboot", "rootfs", "files", "status", "path"});
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    ManifestInfo m;
    // Checked for its type only: a manifest's file is set by whoever loaded it.
    std::optional<std::string> ignored_path;
    const Field version{"version", true, [&m](const json::Value& v) -> Result<void> {
                            auto n = json::as_u32(v);
                            if (!n) {
                                return std::unexpected(std::move(n.error()));
                            }
                            m.version = *n;
                            return {};
                        }};
    const Field files{"files", true, [&m](const json::Value& v) { return read_files(v, m.files); }};
    auto ok = read_fields(
        *r,
        {optional_text("comment", m.comment), text("id", m.id), text("ts", m.ts), version,
         text("name", m.name), text("signature", m.signature), optional_text("pre_install", m.pre_install),
         optional_text("post_install", m.post_install), optional_text("post_reboot", m.post_reboot),
         optional_record("rootfs", m.rootfs, &read_rootfs_entry), files,
         optional_record("status", m.status, &read_status), optional_text("path", ignored_path)});
    if (!ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return m;
}

void write_optional(std::string& out, const std::optional<std::string>& value) {
    if (value) {
        json::write_string(out, *value);
    } else {
        out += "null";
    }
}

void write_key(std::string& out, std::string_view key) {
    json::write_string(out, key);
    out += ':';
}

void write_rootfs(std::string& out, const RootfsEntry& e) {
    out += '{';
    write_key(out, "name");
    json::write_string(out, e.name);
    out += ',';
    write_key(out, "download_location");
    json::write_string(out, e.download_location);
    out += ',';
    write_key(out, "hash");
    json::write_string(out, e.hash);
    out += ',';
    write_key(out, "pre_install");
    write_optional(out, e.pre_install);
    out += ',';
    write_key(out, "post_install");
    write_optional(out, e.post_install);
    out += '}';
}

void write_file_entry(std::string& out, const FileEntry& e) {
    out += '{';
    write_key(out, "name");
    json::write_string(out, e.name);
    out += ',';
    write_key(out, "install_location");
    json::write_string(out, e.install_location);
    out += ',';
    write_key(out, "download_location");
    json::write_string(out, e.download_location);
    out += ',';
    write_key(out, "hash");
    json::write_string(out, e.hash);
    out += ',';
    write_key(out, "pre_install");
    write_optional(out, e.pre_install);
    out += ',';
    write_key(out, "post_install");
    write_optional(out, e.post_install);
    if (e.file_type) {
        out += ',';
        write_key(out, "file_type");
        json::write_string(out, *e.file_type);
    }
    out += '}';
}

bool paths_are_utf8(const ManifestInfo& info) {
    if (info.path && !json::is_utf8(*info.path)) {
        return false;
    }
    for (const FileEntry& f : info.files) {
        if (!json::is_utf8(f.install_location)) {
            return false;
        }
    }
    return true;
}

std::string debug_optional(const std::optional<std::string>& value) {
    return value ? fmt::format("Some({})", quoted(*value)) : std::string("None");
}

}  // namespace

Result<ManifestInfo> parse_manifest(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) {
        return fail("invalid manifest format", std::move(doc.error()));
    }
    auto info = read_info(*doc);
    if (!info) {
        return fail("invalid manifest format", std::move(info.error()));
    }
    return info;
}

Result<std::string> serialize_manifest(const ManifestInfo& info) {
    if (!paths_are_utf8(info)) {
        return fail("path contains invalid UTF-8 characters");
    }
    std::string out = "{";
    write_key(out, "comment");
    write_optional(out, info.comment);
    out += ',';
    write_key(out, "id");
    json::write_string(out, info.id);
    out += ',';
    write_key(out, "ts");
    json::write_string(out, info.ts);
    out += ',';
    write_key(out, "version");
    out += fmt::format("{}", info.version);
    out += ',';
    write_key(out, "name");
    json::write_string(out, info.name);
    out += ',';
    write_key(out, "signature");
    json::write_string(out, info.signature);
    out += ',';
    write_key(out, "pre_install");
    write_optional(out, info.pre_install);
    out += ',';
    write_key(out, "post_install");
    write_optional(out, info.post_install);
    out += ',';
    write_key(out, "post_reboot");
    write_optional(out, info.post_reboot);
    out += ',';
    write_key(out, "rootfs");
    if (info.rootfs) {
        write_rootfs(out, *info.rootfs);
    } else {
        out += "null";
    }
    out += ',';
    write_key(out, "files");
    out += '[';
    for (std::size_t i = 0; i < info.files.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        write_file_entry(out, info.files[i]);
    }
    out += "],";
    write_key(out, "status");
    if (info.status) {
        json::write_string(out, to_string(*info.status));
    } else {
        out += "null";
    }
    out += ',';
    write_key(out, "path");
    write_optional(out, info.path);
    out += '}';
    return out;
}

std::string to_debug_string(const FileEntry& e) {
    return fmt::format(
        "FileEntry {{ name: {}, install_location: {}, download_location: {}, hash: {}, pre_install: {}, "
        "post_install: {}, file_type: {} }}",
        quoted(e.name), quoted(e.install_location), quoted(e.download_location), quoted(e.hash),
        debug_optional(e.pre_install), debug_optional(e.post_install), debug_optional(e.file_type));
}

std::string to_debug_string(const RootfsEntry& e) {
    return fmt::format(
        "RootfsEntry {{ name: {}, download_location: {}, hash: {}, pre_install: {}, post_install: {} }}",
        quoted(e.name), quoted(e.download_location), quoted(e.hash), debug_optional(e.pre_install),
        debug_optional(e.post_install));
}

std::string to_pretty_string(const ManifestInfo& info) {
    std::string out = "Manifest {\n";
    const auto line = [&out](std::string_view name, const std::string& value) {
        out += fmt::format("    {}: {},\n", name, value);
    };
    line("comment", debug_optional(info.comment));
    line("id", quoted(info.id));
    line("ts", quoted(info.ts));
    line("version", fmt::format("{}", info.version));
    line("name", quoted(info.name));
    line("signature", quoted(info.signature));
    line("pre_install", debug_optional(info.pre_install));
    line("post_install", debug_optional(info.post_install));
    line("post_reboot", debug_optional(info.post_reboot));
    line("rootfs", info.rootfs ? fmt::format("Some({})", to_debug_string(*info.rootfs)) : "None");
    if (info.files.empty()) {
        line("files", "[]");
    } else {
        out += "    files: [\n";
        for (const FileEntry& f : info.files) {
            out += fmt::format("        {},\n", to_debug_string(f));
        }
        out += "    ],\n";
    }
    line("status", info.status ? fmt::format("Some({})", to_string(*info.status)) : "None");
    line("path", debug_optional(info.path));
    out += "}";
    return out;
}

Manifest::Manifest(Manifest&& other) noexcept : info_(std::move(other.info_)), owns_(other.owns_) {
    other.owns_ = false;
}

Manifest& Manifest::operator=(Manifest&& other) noexcept {
    if (this != &other) {
        // The record being replaced is disposed of, so it saves like a destructor would.
        Manifest old(std::move(*this));
        info_ = std::move(other.info_);
        owns_ = other.owns_;
        other.owns_ = false;
    }
    return *this;
}

Manifest::~Manifest() {
    if (!owns_) {
        return;
    }
    if (auto saved = save_manifest(*this); !saved) {
        QOR_ERROR(kTarget, "cant write manifest state on disk {}", saved.error().message());
    }
}

Result<void> save_manifest(const Manifest& manifest) {
    const ManifestInfo& info = manifest.info();
    if (!info.path) {
        return {};
    }
    auto bytes = serialize_manifest(info);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // Atomic, so a power cut mid-save never leaves a truncated manifest file;
    // skipped when unchanged, so an idle poll does not wear the flash.
    return platform::write_file_if_changed(*info.path, *bytes, 0644);
}

void record_status(UpdateStatus status, Manifest& manifest) {
    ManifestInfo& info = manifest.info();
    if (status == UpdateStatus::Pass) {
        info.path = config::manifest_current_path();
    } else if (status == UpdateStatus::Started) {
        info.path = config::manifest_tentative_path();
    }
    info.status = status;
    (void)save_manifest(manifest);
}

Result<std::string> signed_payload(const ManifestInfo& info) {
    ManifestInfo copy = info;
    copy.signature.clear();
    for (FileEntry& f : copy.files) {
        f.download_location.clear();
    }
    if (copy.rootfs) {
        copy.rootfs->download_location.clear();
    }
    copy.status.reset();
    copy.path.reset();
    return serialize_manifest(copy);
}

}  // namespace qor::manifest
