#include "downloader/resume.hpp"

#include <fmt/format.h>

#include <array>

#include "core/json.hpp"
#include "downloader/downloader.hpp"
#include "downloader/file_io.hpp"
#include "platform/fs.hpp"

namespace qor::downloader {
namespace {

// A record is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxRecordSize = 64 * 1024;
constexpr std::array<std::string_view, 6> kFields = {"hash",   "download_location", "size",
                                                     "offset", "prefix_hash",       "zstd"};

Result<ResumeRecord> parse_record(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    auto reader = json::StructReader::open(*value, "ResumeRecord", kFields);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    ResumeRecord record;
    const auto text_field = [&](std::string_view name, std::string& out) -> Result<void> {
        auto field = reader->required(name);
        if (!field) {
            return std::unexpected(std::move(field.error()));
        }
        auto read = json::as_string(**field);
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        out = std::move(*read);
        return {};
    };
    const auto number_field = [&](std::string_view name, std::uint64_t& out) -> Result<void> {
        auto field = reader->required(name);
        if (!field) {
            return std::unexpected(std::move(field.error()));
        }
        auto read = json::as_unsigned(**field, UINT64_MAX, "u64");
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
        out = *read;
        return {};
    };
    for (auto read :
         {text_field("hash", record.hash), text_field("download_location", record.download_location),
          number_field("size", record.size), number_field("offset", record.offset),
          text_field("prefix_hash", record.prefix_hash)}) {
        if (!read) {
            return std::unexpected(std::move(read.error()));
        }
    }
    auto zstd_field = reader->required("zstd");
    if (!zstd_field) {
        return std::unexpected(std::move(zstd_field.error()));
    }
    auto zstd = json::as_bool(**zstd_field);
    if (!zstd) {
        return std::unexpected(std::move(zstd.error()));
    }
    record.zstd = *zstd;
    if (record.offset > record.size) {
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
    out += record.zstd ? ",\"zstd\":true}" : ",\"zstd\":false}";
    return out;
}

std::string base_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string resume_record_path(std::string_view staging) {
    return std::string(staging) + std::string(kResumeRecordSuffix);
}

std::string compressed_path(std::string_view staging) {
    return std::string(staging) + std::string(kCompressedSuffix);
}

std::optional<ResumeRecord> read_resume_record(const std::string& staging) {
    auto text = platform::read_file(resume_record_path(staging), kMaxRecordSize);
    if (!text) {
        return std::nullopt;
    }
    auto record = parse_record(*text);
    if (!record) {
        return std::nullopt;
    }
    return std::move(*record);
}

Result<void> write_resume_record(const std::string& staging, const ResumeRecord& record) {
    return platform::write_file_atomic(resume_record_path(staging), render_record(record), 0600);
}

void discard_resume(const std::string& staging) {
    const std::string record = resume_record_path(staging);
    detail::remove_if_present(record);
    detail::remove_if_present(compressed_path(staging));
    const std::string base = base_name(record);
    const std::array<std::string_view, 1> bases = {base};
    platform::remove_temp_files(platform::parent_directory(record), bases);
}

void discard_resume(const std::vector<manifest::FileEntry>& files) {
    for (const manifest::FileEntry& entry : files) {
        discard_resume(staging_path(entry.install_location));
    }
}

bool record_matches(const ResumeRecord& record, const manifest::FileEntry& entry) {
    return record.hash == entry.hash && record.download_location == entry.download_location;
}

}  // namespace qor::downloader
