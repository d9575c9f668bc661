// What lets an interrupted download go on at the next attempt instead of
// starting over: a small record beside the staging file, "{staging}.resume",
// that binds the bytes already staged to the entry that asked for them (its
// hash, its download location and the size the server announced) and makes
// two claims, each a count of bytes with their SHA-256: the bytes written to
// the staging file (which a killed agent or a dropped connection keeps), and
// the fewer bytes known to be on stable storage (which a power cut keeps).
// The next attempt goes on from the first claim its staged bytes still
// match.
// zstd content cannot be resumed inside the decompressor, so its compressed
// bytes are kept as they arrive in "{staging}.zst"; the record then describes
// that file, and the staging file is rebuilt from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::downloader {

inline constexpr std::string_view kResumeRecordSuffix = ".resume";
inline constexpr std::string_view kCompressedSuffix = ".zst";

struct ResumeRecord {
    std::string hash;                  // the entry's hash
    std::string download_location;     // the entry's download location
    std::uint64_t size = 0;            // total size announced by the server
    std::uint64_t offset = 0;          // bytes received and written
    std::string prefix_hash;           // SHA-256 of those bytes, lowercase hex
    bool zstd = false;                 // the bytes are in "{staging}.zst"
    std::uint64_t durable_offset = 0;  // of those, the bytes flushed to disk; 0: none known
    std::string durable_prefix_hash;   // SHA-256 of those bytes, lowercase hex
};

// "{staging}.resume" and "{staging}.zst".
[[nodiscard]] std::string resume_record_path(std::string_view staging);
[[nodiscard]] std::string compressed_path(std::string_view staging);

// The record beside the staging file `staging`; nullopt when there is none or
// it cannot be read as one (a record that cannot be trusted is no record).
[[nodiscard]] std::optional<ResumeRecord> read_resume_record(const std::string& staging);

// Replaces the record atomically ("{staging}.resume.tmp" first). Not
// flushed: see flush_resume_record.
[[nodiscard]] Result<void> write_resume_record(const std::string& staging, const ResumeRecord& record);

// Puts the record as it is now on stable storage; a missing record is fine.
[[nodiscard]] Result<void> flush_resume_record(const std::string& staging);

// Removes the record, its temporary file and the compressed bytes of
// `staging`; missing files are fine.
void discard_resume(const std::string& staging);
// The same for the staging file of every entry.
void discard_resume(const std::vector<manifest::FileEntry>& files);

// True when `record` was made for `entry`.
[[nodiscard]] bool record_matches(const ResumeRecord& record, const manifest::FileEntry& entry);

}  // namespace qor::downloader
