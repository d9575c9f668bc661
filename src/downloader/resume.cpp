#include "downloader/resume.hpp"

#include <fmt/format.h>

#include <array>
#include <filesystem>
#include <system_error>

#include "core/json.hpp"
#include "downloader/downloader.hpp"
#include "downloader/file_io.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"

namespace qor::downloader {
namespace {

// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxRecordSize = std::size_t{64} * 1024;
// Where a record is written before it replaces the old one.
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::array<std::string_view, 8> kFields = {"hash",           "download_location",  "size",
                                                     "offset",         "prefix_hash",        "zstd",
                                                     "durable_offset", "durable_prefix_hash"};

Result<ResumeRecord> parse_record(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto reader = json::StructReader::open(*value, "ResumeRecord", kFields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    const auto as_text = [](const json::Value& field) { return json::as_string(field); };
    const auto as_number = [](const json::Value& field) {
        return json::as_unsigned(field, UINT64_MAX, "u64");
    };
    ResumeRecord record;
    for (auto read :
         {json::read_field(*reader, "hash", as_text, record.hash),
          json::read_field(*reader, "download_location", as_text, record.download_location),
          json::read_field(*reader, "size", as_number, record.size),
          json::read_field(*reader, "offset", as_number, record.offset),
          json::read_field(*reader, "prefix_hash", as_text, record.prefix_hash),
          json::read_field(*reader, "zstd", json::as_bool, record.zstd),
          json::read_field(*reader, "durable_offset", as_number, record.durable_offset),
          json::read_field(*reader, "durable_prefix_hash", as_text, record.durable_prefix_hash)}) {
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    if (record.offset > record.size || record.durable_offset > record.offset) {
        return fail("resume offset past the end");
    }
    return record;
}

std::string render_record(const ResumeRecord& record) {
    std::string out = "{\"hash\":";
    json::write_string(out, record.hash);
    out += ",\"download_location\":";
    json::write_string(out, record.download_location);
    out += fmt::format(",\"size\":{},\"offset\":{},\"prefix_hash\":", record.size, record.offset);
    json::write_string(out, record.prefix_hash);
    out += record.zstd ? ",\"zstd\":true" : ",\"zstd\":false";
    out += fmt::format(",\"durable_offset\":{},\"durable_prefix_hash\":", record.durable_offset);
    json::write_string(out, record.durable_prefix_hash);
    out += "}";
    return out;
}

}  // namespace

std::string resume_record_path(std::string_view staging) {
    return std::string(staging) + std::string(kResumeRecordSuffix);
}

std::string compressed_path(std::string_view staging) {
    return std::string(staging) + std::string(kCompressedSuffix);
}

std::optional<ResumeRecord> read_resume_record(const std::string& staging) {
    // Not a link, a pipe or someone else's file: those are no record.
    auto text = detail::read_owned(resume_record_path(staging), kMaxRecordSize);
    if (!text) {
        return std::nullopt;
    }
    auto record = parse_record(*text);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

// The record is written to a fresh temporary file and renamed over the old
// one, so a killed agent leaves one whole record. It waits for no disk: after
// a power cut its first claim may name bytes the disk lost, and the durable
// claim, flushed before the record was written, is what the next attempt
// checks then. Neither the record nor its directory is flushed here: after a
// power cut an older record, or none, may come back, which costs only bytes.
Result<void> write_resume_record(const std::string& staging, const ResumeRecord& record) {
    const std::string path = resume_record_path(staging);
    const std::string temporary = path + std::string(kTemporarySuffix);
    auto file = detail::create_fresh(temporary);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (auto written = detail::write_all(file->get(), render_record(record)); !written) {
        return written;
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    if (ec) {
        return std::unexpected(platform::os_error(ec.value()));
    }
    return {};
}

Result<void> flush_resume_record(const std::string& staging) {
    auto file = detail::open_for_reading(resume_record_path(staging));
    if (!file) {
        return {};
    }
    return platform::flush_fd(file->get());
}

void discard_resume(const std::string& staging) {
    const std::string record = resume_record_path(staging);
    detail::remove_if_present(record);
    detail::remove_if_present(record + std::string(kTemporarySuffix));
    detail::remove_if_present(compressed_path(staging));
}

void discard_resume(const std::vector<manifest::FileEntry>& files) {
    for (const manifest::FileEntry& entry : files) {
        discard_resume(manifest::staging_path(entry));
    }
}

bool record_matches(const ResumeRecord& record, const manifest::FileEntry& entry) {
    return record.hash == entry.hash && record.download_location == entry.download_location;
}

}  // namespace qor::downloader
