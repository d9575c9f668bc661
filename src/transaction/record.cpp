#include "transaction/record.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/json.hpp"
#include "core/text.hpp"

namespace qor::transaction {
namespace {

using nlohmann::json;
using platform::Identity;

constexpr std::array<std::pair<Phase, std::string_view>, 7> kPhases{{
    {Phase::Open, "open"},
    {Phase::Staged, "staged"},
    {Phase::Installing, "installing"},
    {Phase::AwaitingReboot, "awaiting_reboot"},
    {Phase::Reverting, "reverting"},
    {Phase::WritingImage, "writing_image"},
    {Phase::Returning, "returning"},
}};

platform::Part part_named(const std::string& name) {
    auto part = platform::parse_part(name);
    if (!part || name.size() != 1) {
        throw std::invalid_argument("unknown part " + name);
    }
    return *part;
}

json switch_json(const PartSwitch& s) {
    return {{"target", std::string(platform::letter(s.target))},
            {"previous", std::string(platform::letter(s.previous))},
            {"boot_id", s.boot_id},
            {"returning", s.returning}};
}

PartSwitch switch_from(const json& j) {
    return {part_named(j.at("target").get<std::string>()), part_named(j.at("previous").get<std::string>()),
            j.at("boot_id").get<std::string>(), j.at("returning").get<bool>()};
}

Phase phase_named(const std::string& name) {
    for (const auto& [phase, text] : kPhases) {
        if (text == name) {
            return phase;
        }
    }
    throw std::invalid_argument("unknown phase " + name);
}

UpdateStatus status_named(const std::string& name) {
    auto status = update_status_from_name(name);
    if (!status) {
        throw std::invalid_argument("unknown status " + name);
    }
    return *status;
}

json identity_json(const Identity& id) {
    switch (id.kind) {
    case Identity::Kind::Missing:
        return nullptr;
    case Identity::Kind::Regular:
        return {{"sha256", id.sha256}};
    case Identity::Kind::Other:
        return {{"ino", id.ino}, {"type", id.file_type}};
    }
    return nullptr;
}

Identity identity_from(const json& j) {
    if (j.is_null()) {
        return {};
    }
    if (j.contains("sha256")) {
        return {Identity::Kind::Regular, j.at("sha256").get<std::string>(), 0, 0};
    }
    return {Identity::Kind::Other, {}, j.at("ino").get<std::uint64_t>(), j.at("type").get<unsigned>()};
}

json entry_json(const install::EntryRecord& e) {
    return {{"destination", e.destination},
            {"archive", e.archive},
            {"original", identity_json(e.original)},
            {"staged", e.staged_sha256}};
}

install::EntryRecord entry_from(const json& j) {
    return {j.at("destination").get<std::string>(), j.at("archive").get<bool>(),
            identity_from(j.at("original")), j.at("staged").get<std::string>()};
}

json pending_json(const PendingStatus& p) {
    return {
        {"status", std::string(to_string(p.status))}, {"path", p.path}, {"also_tentative", p.also_tentative}};
}

PendingStatus pending_from(const json& j) {
    return {status_named(j.at("status").get<std::string>()), j.at("path").get<std::string>(),
            j.at("also_tentative").get<bool>()};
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

const install::EntryRecord* TransactionRecord::find(std::string_view destination) const {
    for (const install::EntryRecord& e : files) {
        if (e.destination == destination) {
            return &e;
        }
    }
    return nullptr;
}

Result<void> write_record(const TransactionRecord& record, const platform::ByteSink& sink) {
    json files = json::array();
    for (const install::EntryRecord& e : record.files) {
        files.push_back(entry_json(e));
    }
    // The manifest text is spliced in rather than copied into the tree: it
    // can be most of 10 MiB.
    const json doc = {
        {"phase", std::string(to_string(record.phase))},
        {"failure", record.failure ? json(std::string(to_string(*record.failure))) : json(nullptr)},
        {"failure_recorded", record.failure_recorded},
        {"reverted", record.reverted},
        {"files", std::move(files)},
        {"pending", record.pending ? pending_json(*record.pending) : json(nullptr)},
        {"part_switch", record.part_switch ? switch_json(*record.part_switch) : json(nullptr)},
    };
    std::string rest;
    try {
        rest = doc.dump();
    } catch (const json::exception& e) {
        return fail("can't write transaction record", Error(e.what()));
    }
    if (!is_utf8(record.manifest)) {
        return fail("can't write transaction record", Error("the manifest is not UTF-8"));
    }
    // Escaped a piece at a time: a character that needs an escape is ASCII,
    // so a cut between two bytes of a longer character does not matter.
    constexpr std::size_t kPiece = std::size_t{64} * 1024;
    std::string piece = "{\"manifest\":\"";
    const std::string_view text = record.manifest;
    for (std::size_t at = 0; at < text.size(); at += kPiece) {
        qor::json::write_escaped(piece, text.substr(at, kPiece));
        if (auto written = sink(piece); !written) {
            return written;
        }
        piece.clear();
    }
    piece += "\",";
    piece.append(rest, 1);  // the other members, after their opening brace
    return sink(piece);
}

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

Result<TransactionRecord> parse_record(std::string_view text) {
    try {
        const json doc = json::parse(text);
        TransactionRecord record;
        record.manifest = doc.at("manifest").get<std::string>();
        record.phase = phase_named(doc.at("phase").get<std::string>());
        if (const json& f = doc.at("failure"); !f.is_null()) {
            record.failure = status_named(f.get<std::string>());
        }
        record.failure_recorded = doc.at("failure_recorded").get<bool>();
        record.reverted = doc.at("reverted").get<bool>();
        for (const json& e : doc.at("files")) {
            record.files.push_back(entry_from(e));
        }
        if (const json& p = doc.at("pending"); !p.is_null()) {
            record.pending = pending_from(p);
        }
        // Records written before images were supported have no such key.
        if (const auto s = doc.find("part_switch"); s != doc.end() && !s->is_null()) {
            record.part_switch = switch_from(*s);
        }
        return record;
    } catch (const std::exception& e) {
        return fail("invalid transaction record", Error(e.what()));
    }
}

}  // namespace qor::transaction
