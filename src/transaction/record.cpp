/*
 * Turns a transaction record into a single JSON object and back. Writing assembles the text by
 * hand and passes it to a sink in pieces, with the manifest first and the remaining members after
 * it. Reading parses the whole text, then converts it member by member through small as_
 * functions, and one failed conversion rejects the record. Both directions share the phase table,
 * but member names are spelled separately in writer and reader and have to be changed together.
 */
#include "transaction/record.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/json.hpp"
#include "core/text.hpp"

namespace qor::transaction {
namespace {

using platform::Identity;

// Used in both directions, by to_string and as_phase. A new Phase needs a row here: to_string
// falls back to "open" for one it does not find, and the record would then read back as
// Phase::Open.
constexpr std::array<std::pair<Phase, std::string_view>, 7> kPhases{{
    {Phase::Open, "open"},
    {Phase::Staged, "staged"},
    {Phase::Installing, "installing"},
    {Phase::AwaitingReboot, "awaiting_reboot"},
    {Phase::Reverting, "reverting"},
    {Phase::WritingImage, "writing_image"},
    {Phase::Returning, "returning"},
}};

// These lists go to StructReader::open and must match the names the write_ functions put into the
// text.
constexpr std::array<std::string_view, 8> kRecordFields{"manifest", "phase", "failure", "failure_recorded",
                                                        "reverted", "files", "pending", "part_switch"};
constexpr std::array<std::string_view, 4> kEntryFields{"destination", "archive", "original", "staged"};
constexpr std::array<std::string_view, 3> kIdentityFields{"sha256", "ino", "type"};
constexpr std::array<std::string_view, 3> kPendingFields{"status", "path", "also_tentative"};
constexpr std::array<std::string_view, 4> kSwitchFields{"target", "previous", "boot_id", "returning"};

// ---- writing ---------------------------------------------------------------

std::string_view boolean(bool value) {
    return value ? "true" : "false";
}

// The shape alone tells the kinds apart, with no member naming them: null for Missing, an object
// with sha256 for Regular, one with ino and type for Other. as_identity relies on exactly that.
void write_identity(std::string& out, const Identity& id) {
    switch (id.kind) {
    case Identity::Kind::Missing:
        // Leaves the switch for the null at the end; the other two kinds return after writing
        // their object.
        break;
    case Identity::Kind::Regular:
        out += "{\"sha256\":";
        json::write_string(out, id.sha256);
        out += '}';
        return;
    case Identity::Kind::Other:
        out += fmt::format("{{\"ino\":{},\"type\":{}}}", id.ino, id.file_type);
        return;
    }
    out += "null";
}

void write_entry(std::string& out, const install::EntryRecord& e) {
    out += "{\"destination\":";
    json::write_string(out, e.destination);
    out += fmt::format(",\"archive\":{},\"original\":", boolean(e.archive));
    write_identity(out, e.original);
    out += ",\"staged\":";
    json::write_string(out, e.staged_sha256);
    out += '}';
}

void write_pending(std::string& out, const PendingStatus& p) {
    out += fmt::format("{{\"status\":\"{}\",\"path\":", to_string(p.status));
    // The path can hold quotes or control characters and needs escaping, whereas the status is one
    // of the program's own fixed names and goes in as it is.
    json::write_string(out, p.path);
    out += fmt::format(",\"also_tentative\":{}}}", boolean(p.also_tentative));
}

void write_switch(std::string& out, const PartSwitch& s) {
    out += fmt::format("{{\"target\":\"{}\",\"previous\":\"{}\",\"boot_id\":", platform::letter(s.target),
                       platform::letter(s.previous));
    json::write_string(out, s.boot_id);
    out += fmt::format(",\"returning\":{}}}", boolean(s.returning));
}

// Every member after the manifest, and the closing brace.
std::string write_rest(const TransactionRecord& record) {
    // Starts without a brace or comma, because write_record has already put the opening brace, the
    // manifest and the comma after it.
    std::string out = fmt::format("\"phase\":\"{}\",\"failure\":", to_string(record.phase));
    out += record.failure ? fmt::format("\"{}\"", to_string(*record.failure)) : "null";
    out += fmt::format(",\"failure_recorded\":{},\"reverted\":{},\"files\":[",
                       boolean(record.failure_recorded), boolean(record.reverted));
    for (std::size_t i = 0; i < record.files.size(); ++i) {
        out += i == 0 ? "" : ",";
        write_entry(out, record.files[i]);
    }
    out += "],\"pending\":";
    if (record.pending) {
        write_pending(out, *record.pending);
    } else {
        out += "null";
    }
    out += ",\"part_switch\":";
    if (record.part_switch) {
        write_switch(out, *record.part_switch);
    } else {
        out += "null";
    }
    out += '}';
    return out;
}

// ---- reading ---------------------------------------------------------------

Result<std::string> as_text(const json::Value& value) {
    return json::as_string(value);
}

Result<Phase> as_phase(const json::Value& value) {
    auto name = json::as_string(value);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    for (const auto& [phase, text] : kPhases) {
        if (text == *name) {
            return phase;
        }
    }
    // An unknown name is an error and not a default, so a misread phase cannot pass for another
    // one.
    return std::unexpected(json::invalid_value(value, "a transaction phase"));
}

Result<UpdateStatus> as_status(const json::Value& value) {
    auto name = json::as_string(value);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    if (auto status = update_status_from_name(*name)) {
        return *status;
    }
    return std::unexpected(json::invalid_value(value, "an update status"));
}

Result<platform::Part> as_part(const json::Value& value) {
    auto name = json::as_string(value);
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    // Exactly the letter the writer puts, without the white space parse_part allows.
    if (auto part = platform::parse_part(*name); part && name->size() == 1) {
        return *part;
    }
    return std::unexpected(json::invalid_value(value, "a part, `a` or `b`"));
}

// Inode numbers may use all 64 bits, so the limit is the full range of the type.
Result<std::uint64_t> as_u64(const json::Value& value) {
    return json::as_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// The first failed read, if any.
Result<void> all_of(std::initializer_list<Result<void>> reads) {
    // The reads have all run, in the order listed, before this function is entered; it only picks
    // which error to report. A read in such a list must therefore not count on an earlier one
    // having succeeded.
    for (const Result<void>& read : reads) {
        if (!read) {
            return read;
        }
    }
    return {};
}

template <class T>
using Reader = Result<T> (*)(const json::Value&);

Result<Identity> as_identity(const json::Value& value) {
    if (value.is_null()) {
        // The counterpart of the null that write_identity puts for a missing file.
        return Identity{};
    }
    auto reader = json::StructReader::open(value, "Identity", kIdentityFields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    Identity id;
    // The presence of sha256 decides the kind. With it, ino and type are not read; without it,
    // both are required, so an empty object is an error.
    if (reader->optional("sha256") != nullptr) {
        id.kind = Identity::Kind::Regular;
        auto read = json::read_field(*reader, "sha256", as_text, id.sha256);
        return read ? Result<Identity>(std::move(id)) : std::unexpected(std::move(read.error()));
    }
    id.kind = Identity::Kind::Other;
    auto read = all_of({json::read_field(*reader, "ino", as_u64, id.ino),
                        json::read_field(*reader, "type", json::as_u32, id.file_type)});
    return read ? Result<Identity>(std::move(id)) : std::unexpected(std::move(read.error()));
}

Result<install::EntryRecord> as_entry(const json::Value& value) {
    auto reader = json::StructReader::open(value, "EntryRecord", kEntryFields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    install::EntryRecord e;
    auto read = all_of({json::read_field(*reader, "destination", as_text, e.destination),
                        json::read_field(*reader, "archive", json::as_bool, e.archive),
                        json::read_field(*reader, "original", as_identity, e.original),
                        json::read_field(*reader, "staged", as_text, e.staged_sha256)});
    // On failure the partly filled entry is dropped, so callers get a complete value or an error.
    // The other object readers end the same way.
    return read ? Result<install::EntryRecord>(std::move(e)) : std::unexpected(std::move(read.error()));
}

// Keeps the order of the array. One bad entry fails the whole list, and an empty array gives an
// empty vector.
Result<std::vector<install::EntryRecord>> as_entries(const json::Value& value) {
    auto items = json::as_array(value);
    if (!items) {
        return std::unexpected(std::move(items.error()));
    }
    std::vector<install::EntryRecord> entries;
    for (const json::Value& item : *items) {
        auto entry = as_entry(item);
        if (!entry) {
            return std::unexpected(std::move(entry.error()));
        }
        entries.push_back(std::move(*entry));
    }
    return entries;
}

Result<PendingStatus> as_pending(const json::Value& value) {
    auto reader = json::StructReader::open(value, "PendingStatus", kPendingFields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    PendingStatus p;
    auto read = all_of({json::read_field(*reader, "status", as_status, p.status),
                        json::read_field(*reader, "path", as_text, p.path),
                        json::read_field(*reader, "also_tentative", json::as_bool, p.also_tentative)});
    return read ? Result<PendingStatus>(std::move(p)) : std::unexpected(std::move(read.error()));
}

Result<PartSwitch> as_switch(const json::Value& value) {
    auto reader = json::StructReader::open(value, "PartSwitch", kSwitchFields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    PartSwitch s;
    auto read = all_of({json::read_field(*reader, "target", as_part, s.target),
                        json::read_field(*reader, "previous", as_part, s.previous),
                        json::read_field(*reader, "boot_id", as_text, s.boot_id),
                        json::read_field(*reader, "returning", json::as_bool, s.returning)});
    return read ? Result<PartSwitch>(std::move(s)) : std::unexpected(std::move(read.error()));
}

// A field that may be null or absent: nullopt then.
template <class T>
Result<void> read_optional(const json::StructReader& reader, std::string_view field, Reader<T> convert,
                           std::optional<T>& out) {
    const json::Value* value = reader.optional(field);
    // Success with out left as it was, which is nullopt in the freshly made record that
    // read_record passes. A value that is present but malformed is still an error.
    if (value == nullptr) {
        return {};
    }
    auto read = convert(*value);
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    out = std::move(*read);
    return {};
}

Result<TransactionRecord> read_record(const json::Value& value) {
    auto reader = json::StructReader::open(value, "TransactionRecord", kRecordFields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    TransactionRecord record;
    // failure, pending and part_switch may be left out as well as null: a
    // record from an agent without root-file-system images has no part_switch.
    auto read = all_of({
        json::read_field(*reader, "manifest", as_text, record.manifest),
        json::read_field(*reader, "phase", as_phase, record.phase),
        read_optional<UpdateStatus>(*reader, "failure", as_status, record.failure),
        json::read_field(*reader, "failure_recorded", json::as_bool, record.failure_recorded),
        json::read_field(*reader, "reverted", json::as_bool, record.reverted),
        json::read_field(*reader, "files", as_entries, record.files),
        read_optional<PendingStatus>(*reader, "pending", as_pending, record.pending),
        read_optional<PartSwitch>(*reader, "part_switch", as_switch, record.part_switch),
    });
    return read ? Result<TransactionRecord>(std::move(record)) : std::unexpected(std::move(read.error()));
}

}  // namespace

std::string_view to_string(Phase phase) {
    for (const auto& [p, text] : kPhases) {
        if (p == phase) {
            return text;
        }
    }
    return "open";
}

// Gives the first entry with that exact destination, or null. The pointer refers into files, so it
// stops being valid once that vector grows or is replaced.
const install::EntryRecord* TransactionRecord::find(std::string_view destination) const {
    for (const install::EntryRecord& e : files) {
        if (e.destination == destination) {
            return &e;
        }
    }
    return nullptr;
}

// Both UTF-8 checks come before the first call of sink, so a record refused for its text writes
// nothing. A sink that fails later leaves the pieces already accepted behind, and cleaning those
// up is up to the caller.
Result<void> write_record(const TransactionRecord& record, const platform::ByteSink& sink) {
    // The record must read back: JSON text is UTF-8.
    if (!is_utf8(record.manifest)) {
        return fail("can't write transaction record", Error("the manifest is not UTF-8"));
    }
    // Unlike the manifest, the other members are built as one string, which lets them be checked
    // before any output.
    const std::string rest = write_rest(record);
    if (!is_utf8(rest)) {
        return fail("can't write transaction record", Error("a path or identity in it is not UTF-8"));
    }
    // The manifest can be most of 10 MiB: it goes out a piece at a time,
    // never copied whole. Escaped a piece at a time: a character that needs an escape is ASCII,
    // so a cut between two bytes of a longer character does not matter.
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    std::string piece = "{\"manifest\":\"";
    const std::string_view text = record.manifest;
    // A manifest of 150000 bytes is cut at 65536 and 131072 and takes three turns, the last with
    // 18928 bytes; a fourth call of sink then sends the rest. An empty manifest skips the loop,
    // and the whole record goes out in the one call at the end.
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        // Appends to piece, so the first turn also carries the opening brace and the member name.
        // Escaping can make a piece longer than 64 KiB.
        qor::json::write_escaped(piece, text.substr(at, kPiece));
        if (auto written = sink(piece); !written) {
            return written;
        }
        // Without this the next turn would send the same text again. After the last turn piece is
        // empty, ready for the closing quote.
        piece.clear();
    }
    piece += "\",";
    piece += rest;
    return sink(piece);
}

// The sink here only appends and reports success, so the errors that can come back are those of
// the UTF-8 checks. It holds the whole text in memory, which write_record with a streaming sink
// avoids.
Result<std::string> serialize_record(const TransactionRecord& record) {
    std::string out;
    auto written = write_record(record, [&out](std::string_view piece) -> Result<void> {
        out += piece;
        return {};
    });
    if (!written) {
        return std::unexpected(std::move(written.error()));
    }
    return out;
}

// Text that is not JSON and JSON that is not a record fail under the same outer message; the error
// nested inside tells them apart.
Result<TransactionRecord> parse_record(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) {
        return fail("invalid transaction record", std::move(doc.error()));
    }
    auto record = read_record(*doc);
    if (!record) {
        return fail("invalid transaction record", std::move(record.error()));
    }
    return record;
}

}  // namespace qor::transaction
