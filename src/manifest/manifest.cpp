/*
 * Converts manifests between JSON text and records, and builds debug text, driven by the field
 * tables in `fields`. Reading goes from `parse_manifest` through `read_record`, which pairs each
 * table entry with a `Reader` chosen by the member's type; nested records come back through the
 * same template. Writing goes through `write_manifest` and `write_record`, where a `Form`
 * substitutes some values without copying the record, so saved files and signed bytes share one
 * path. `set_status` changes only memory, so a caller that wants the new status on disk calls
 * `save_manifest` afterwards.
 */
#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <span>
#include <type_traits>

#include "config/config.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "manifest/fields.hpp"
#include "platform/fs.hpp"

namespace qor::manifest {
namespace {

constexpr std::string_view kTarget = "qor::manifest";

// How one field is read: whether it must be present, and how its value is taken.
struct Reader {
    std::string_view name;
    bool required;
    // Stores into a member captured by reference, so a Reader must not outlive the record it
    // fills.
    std::function<Result<void>(const json::Value&)> read;
};

bool before(const json::Pos& a, const json::Pos& b) {
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// Reads the present fields in the order they appear in the text, then reports
// the first missing required field, so the first problem in the text is the
// one named.
Result<void> read_fields(const json::StructReader& r, const std::vector<Reader>& fields) {
    // Holds pointers into `fields`, which stays unchanged while they are in use.
    std::vector<const Reader*> present;
    for (const Reader& f : fields) {
        if (r.get(f.name) != nullptr) {
            present.push_back(&f);
        }
    }
    // Keys are unique, so no two fields end at the same place and a plain sort keeps the text's order.
    std::ranges::sort(present, [&r](const Reader* a, const Reader* b) {
        return before(r.get(a->name)->end, r.get(b->name)->end);
    });
    // Stops at the first failure. Fields read before it are already stored, but `read_record` then
    // drops the half-filled record.
    for (const Reader* f : present) {
        if (auto ok = f->read(*r.get(f->name)); !ok) {
            return ok;
        }
    }
    // Runs only once every present value has been accepted, so a bad value is reported ahead of a
    // missing key. Several missing keys are reported by the first in table order, as they have no
    // position in the text.
    for (const Reader& f : fields) {
        if (f.required && r.get(f.name) == nullptr) {
            return std::unexpected(r.required(f.name).error());
        }
    }
    return {};
}

// Makes an explicit null and an absent key end the same way: the member is empty. `read` is a
// plain function pointer and is captured by value, while `out` is a reference to the member.
template <class T>
Reader optional_record(std::string_view name, std::optional<T>& out, Result<T> (*read)(const json::Value&)) {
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
    // This list only feeds the error message; `update_status_from_name` decides what is accepted.
    // A new status has to be added here too, or the message will not offer it.
    return std::unexpected(json::unknown_variant(
        value, *name,
        {"None", "PendingReboot", "PendingRestart", "Started", "FailUnknown", "FailDownload", "FailInstall",
         "FailReboot", "Pass", "FailPreInstall", "FailPostInstall", "FailStage", "BlockedDowngrade",
         "BlockedInvalid", "Inhibited"}));
}

// Declared ahead because the calls form a circle: `read_record` picks a `reader`, and the readers
// for rootfs and files lead back to `read_record`.
Result<RootfsEntry> read_rootfs_entry(const json::Value& value);
Result<void> read_files(const json::Value& value, std::vector<FileEntry>& out);

// The reader of each field type; strings, numbers and lists are required.
Reader reader(std::string_view name, std::string& out) {
    return {name, true, [&out](const json::Value& v) -> Result<void> {
                auto s = json::as_string(v);
                if (!s) {
                    return std::unexpected(std::move(s.error()));
                }
                out = std::move(*s);
                return {};
            }};
}

// The member's type alone makes the field optional: an absent key never reaches this reader and
// leaves the default empty value.
Reader reader(std::string_view name, std::optional<std::string>& out) {
    return {name, false, [&out](const json::Value& v) -> Result<void> {
                auto s = json::as_optional_string(&v);
                if (!s) {
                    return std::unexpected(std::move(s.error()));
                }
                out = std::move(*s);
                return {};
            }};
}

Reader reader(std::string_view name, std::uint32_t& out) {
    return {name, true, [&out](const json::Value& v) -> Result<void> {
                auto n = json::as_u32(v);
                if (!n) {
                    return std::unexpected(std::move(n.error()));
                }
                out = *n;
                return {};
            }};
}

// The readers that `read_files` builds for each item check the item's own required keys; this one
// only demands that the list itself is present.
Reader reader(std::string_view name, std::vector<FileEntry>& out) {
    return {name, true, [&out](const json::Value& v) { return read_files(v, out); }};
}

Reader reader(std::string_view name, std::optional<RootfsEntry>& out) {
    return optional_record(name, out, &read_rootfs_entry);
}

Reader reader(std::string_view name, std::optional<UpdateStatus>& out) {
    return optional_record(name, out, &read_status);
}

// The table decides both which key names are handed to `StructReader` and which members are
// filled, so a field is added in the table. A member of a new type also needs a `reader` overload.
template <class Record, class Table>
Result<Record> read_record(const json::Value& value, std::string_view type, const Table& table) {
    // Kept in a named vector because the span passed on the next line only points into its
    // storage.
    const std::vector<std::string_view> names = fields::names(table);
    auto r = json::StructReader::open(value, type, std::span<const std::string_view>(names));
    if (!r) {
        return std::unexpected(std::move(r.error()));
    }
    Record record;
    // Scratch target for fields marked `not_read`: their value must still have the right type, but
    // it is dropped and the record's member stays empty. It has to live until `read_fields`
    // returns, since the readers refer to it.
    std::optional<std::string> not_taken;
    std::vector<Reader> readers;
    fields::for_each(table, [&](const auto& f) {
        using Value = std::decay_t<decltype(f)>::Value;
        // `not_read` is honoured for optional strings only; on a field of another type the option
        // has no effect.
        if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
            if (f.options.not_read) {
                readers.push_back(reader(f.name, not_taken));
                return;
            }
        }
        readers.push_back(reader(f.name, record.*(f.member)));
    });
    if (auto ok = read_fields(*r, readers); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    return record;
}

Result<RootfsEntry> read_rootfs_entry(const json::Value& value) {
    return read_record<RootfsEntry>(value, "RootfsEntry", fields::kRootfsEntry);
}

// Appends to `out` item by item and stops at the first bad one, so after an error `out` may hold
// the items before it.
Result<void> read_files(const json::Value& value, std::vector<FileEntry>& out) {
    auto items = json::as_array(value);
    if (!items) {
        return std::unexpected(std::move(items.error()));
    }
    for (const json::Value& item : *items) {
        auto entry = read_record<FileEntry>(item, "FileEntry", fields::kFileEntry);
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        out.push_back(std::move(*entry));
    }
    return {};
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

// Chosen over the general overload for optionals, so `omit_when_absent` can drop only an empty
// optional. An empty string or empty list counts as present and is still written.
template <class T>
bool absent(const std::optional<T>& value) {
    return !value.has_value();
}

template <class T>
bool absent(const T&) {
    return false;
}

void write_value(std::string& out, const std::string& value) {
    json::write_string(out, value);
}

void write_value(std::string& out, const std::optional<std::string>& value) {
    write_optional(out, value);
}

void write_value(std::string& out, std::uint32_t value) {
    out += fmt::format("{}", value);
}

void write_value(std::string& out, const std::optional<UpdateStatus>& value) {
    if (value) {
        json::write_string(out, to_string(*value));
    } else {
        out += "null";
    }
}

// Checks the install locations whatever the form, as they are written in each of them, the signed
// payload included.
bool locations_are_utf8(const ManifestInfo& info) {
    for (const FileEntry& f : info.files) {
        if (!is_utf8(f.install_location)) {
            return false;
        }
    }
    return true;
}

// What a manifest is written as, without a copy of it (its inline content
// can be most of 10 MiB): the bytes it signs blank its download locations and
// signature and leave out its status and path; a saved form can take the
// status and path it is about to be saved with.
struct Form {
    bool payload = false;
    const UpdateStatus* status = nullptr;
    const std::string* path = nullptr;
};

void write_value(std::string& out, const std::optional<RootfsEntry>& value, const Form& form);
void write_value(std::string& out, const std::vector<FileEntry>& value, const Form& form);

// Plain values look the same in every form. For a rootfs or a file list the non-template overloads
// above are preferred, which carries the form down into the nested records.
template <class T>
void write_value(std::string& out, const T& value, const Form& /*form*/) {
    write_value(out, value);
}

// Writes the field's value as `form` has it instead; false when it has none.
bool write_formed(std::string& out, std::string_view name, const Form& form) {
    // Matches on the key name alone, in whichever record it appears; that is how one test blanks
    // `download_location` in the files and the rootfs. A new table field with one of these four
    // names would be replaced as well. The payload cases come first, so they win over a given
    // status or path.
    if (form.payload && (name == "download_location" || name == "signature")) {
        out += "\"\"";
    } else if (form.payload && (name == "status" || name == "path")) {
        out += "null";
    } else if (form.status != nullptr && name == "status") {
        json::write_string(out, to_string(*form.status));
    } else if (form.path != nullptr && name == "path") {
        json::write_string(out, *form.path);
    } else {
        return false;
    }
    return true;
}

template <class Record, class Table>
void write_record(std::string& out, const Record& record, const Table& table, const Form& form = {}) {
    out += '{';
    bool first = true;
    fields::for_each(table, [&](const auto& f) {
        const auto& value = record.*(f.member);
        // Looks at the record's own value before the form is applied, so a status or path supplied
        // by a form reaches the output only if its field is not dropped here.
        if (f.options.omit_when_absent && absent(value)) {
            return;
        }
        // Placed after the omission test: when the first field is left out, the text starts with
        // {"b": and not with {,"b":.
        if (!first) {
            out += ',';
        }
        first = false;
        write_key(out, f.name);
        if (!write_formed(out, f.name, form)) {
            write_value(out, value, form);
        }
    });
    out += '}';
}

void write_value(std::string& out, const std::optional<RootfsEntry>& value, const Form& form) {
    if (value) {
        write_record(out, *value, fields::kRootfsEntry, form);
    } else {
        out += "null";
    }
}

void write_value(std::string& out, const std::vector<FileEntry>& value, const Form& form) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        // The form is passed on so that a payload blanks the location of each file.
        write_record(out, value[i], fields::kFileEntry, form);
    }
    out += ']';
}

// Room for the written form, escapes aside, so a large manifest is not
// copied while its string grows.
std::size_t written_size(const ManifestInfo& info) {
    // An estimate, not a limit: text that is not counted here costs at most a reallocation.
    constexpr std::size_t kPerRecord = 256;  // keys, quotes, nulls
    std::size_t size = kPerRecord + info.signature.size() + info.name.size() + info.id.size();
    for (const FileEntry& f : info.files) {
        size += kPerRecord + f.name.size() + f.install_location.size() + f.download_location.size() +
                f.hash.size() + f.pre_install.value_or("").size() + f.post_install.value_or("").size();
    }
    return size;
}

Result<std::string> write_manifest(const ManifestInfo& info, const Form& form) {
    // A path given by the form takes precedence over the record's own.
    const std::string* path = form.path != nullptr ? form.path : (info.path ? &*info.path : nullptr);
    // A payload writes null for the path, so a path that is not UTF-8 cannot make `signed_payload`
    // fail, while the same record would fail to serialize for saving.
    const bool path_written = !form.payload && path != nullptr;
    if ((path_written && !is_utf8(*path)) || !locations_are_utf8(info)) {
        return fail("path contains invalid UTF-8 characters");
    }
    std::string out;
    out.reserve(written_size(info));
    write_record(out, info, fields::kManifestInfo, form);
    return out;
}

std::string debug_value(const std::string& value) {
    return quoted(value);
}

std::string debug_value(const std::optional<std::string>& value) {
    return log::debug_optional(value, [](const std::string& v) { return quoted(v); });
}

std::string debug_value(std::uint32_t value) {
    return fmt::format("{}", value);
}

std::string debug_value(const std::optional<UpdateStatus>& value) {
    return log::debug_optional(value, [](UpdateStatus v) { return std::string(to_string(v)); });
}

// Goes through the public `to_debug_string`, which uses `debug_record` again with the rootfs
// table.
std::string debug_value(const std::optional<RootfsEntry>& value) {
    return log::debug_optional(value, [](const RootfsEntry& v) { return to_debug_string(v); });
}

// "{type} { name: value, ... }" on one line.
template <class Record, class Table>
std::string debug_record(std::string_view type, const Record& record, const Table& table) {
    // The doubled brace is fmt's escape for a single one.
    std::string out = fmt::format("{} {{ ", type);
    bool first = true;
    fields::for_each(table, [&](const auto& f) {
        out += fmt::format("{}{}: {}", first ? "" : ", ", f.name, debug_value(record.*(f.member)));
        first = false;
    });
    return out + " }";
}

// One line of the multi-line rendering.
template <class T>
std::string pretty_field(std::string_view name, const T& value) {
    return fmt::format("    {}: {},\n", name, debug_value(value));
}

// Preferred over the template for the file list, which has no `debug_value` overload. Each file
// takes one indented line, and an empty list stays on the field's own line.
std::string pretty_field(std::string_view name, const std::vector<FileEntry>& files) {
    if (files.empty()) {
        return fmt::format("    {}: [],\n", name);
    }
    std::string out = fmt::format("    {}: [\n", name);
    for (const FileEntry& f : files) {
        out += fmt::format("        {},\n", to_debug_string(f));
    }
    return out + "    ],\n";
}

}  // namespace

// The suffix follows the whole path: "/etc/app.conf" gives "/etc/app.conf.morvane.new". Entries
// with the same `install_location` therefore share one staging file.
std::string staging_path(const FileEntry& entry) {
    return entry.install_location + ".morvane.new";
}

std::string backup_path(const FileEntry& entry) {
    return entry.install_location + ".morvane.old";
}

// Syntax errors and field errors carry the same top message; only the cause tells them apart.
Result<ManifestInfo> parse_manifest(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) {
        return fail("invalid manifest format", std::move(doc.error()));
    }
    auto info = read_record<ManifestInfo>(*doc, "ManifestInfo", fields::kManifestInfo);
    if (!info) {
        return fail("invalid manifest format", std::move(info.error()));
    }
    return info;
}

Result<std::string> serialize_manifest(const ManifestInfo& info) {
    return write_manifest(info, Form{});
}

Result<std::string> serialize_manifest_as(const ManifestInfo& info, UpdateStatus status,
                                          const std::string& path) {
    // The form keeps pointers to the two parameters, which outlive the call. The record itself
    // keeps its old status and path.
    return write_manifest(info, Form{.status = &status, .path = &path});
}

std::string to_debug_string(const FileEntry& entry) {
    return debug_record("FileEntry", entry, fields::kFileEntry);
}

std::string to_debug_string(const RootfsEntry& entry) {
    return debug_record("RootfsEntry", entry, fields::kRootfsEntry);
}

std::string to_pretty_string(const ManifestInfo& info) {
    std::string out = "Manifest {\n";
    fields::for_each(fields::kManifestInfo,
                     [&](const auto& f) { out += pretty_field(f.name, info.*(f.member)); });
    return out + "}";
}

Result<void> save_manifest(const Manifest& manifest) {
    const ManifestInfo& info = manifest.info();
    if (!info.path) {
        // Having no path counts as success. A manifest fresh from `read_manifest` is in this state
        // until `set_status` gives it a path with Started or Pass.
        return {};
    }
    auto bytes = serialize_manifest(info);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    // Atomic, so a power cut mid-save never leaves a truncated manifest file;
    // skipped when unchanged, so an idle poll does not wear the flash.
    if (auto written = platform::write_file_if_changed(*info.path, *bytes, 0644); !written) {
        return std::unexpected(
            Error(written.error().message(), Error(fmt::format("writing {}", qor::quoted(*info.path)))));
    }
    return {};
}

// Callers are not told of a failure: `manifest_delta` returns its result whether or not this write
// succeeded.
void write_back(const Manifest& manifest) {
    if (auto saved = save_manifest(manifest); !saved) {
        QOR_ERROR(kTarget, "cant write manifest state on disk {}", saved.error().report());
    }
}

// Statuses other than Pass and Started leave the path alone, so a manifest that was started keeps
// being saved to the tentative file until it passes. The file at the former path is not removed
// here.
void set_status(const config::Config& config, UpdateStatus status, Manifest& manifest) {
    ManifestInfo& info = manifest.info();
    if (status == UpdateStatus::Pass) {
        info.path = config::manifest_current_path(config);
    } else if (status == UpdateStatus::Started) {
        info.path = config::manifest_tentative_path(config);
    }
    info.status = status;
}

// `verify_manifest` checks the signature over exactly these bytes, so a change to field order, key
// names, omission or escaping invalidates existing signatures. Download locations may change after
// signing because they are blanked; the hashes stay covered.
Result<std::string> signed_payload(const ManifestInfo& info) {
    return write_manifest(info, Form{.payload = true});
}

}  // namespace qor::manifest
