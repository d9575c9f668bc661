// Fetches the content of one manifest file entry into its staging file
// "{install_location}.morvane.new" (always a new file, mode 0600, whatever
// was at that name before): inline content, a local file or an https
// URL read in ranges of 5242881 bytes, zstd content decompressed on the way,
// the SHA-256 of the bytes as received checked against the entry's hash.
// Memory stays at one chunk plus small buffers, whatever the file size (the
// HTTP agent hands over each reply whole, so a server that ignores "Range"
// still costs its whole answer).
// Every request carries "Authorization: Bearer {device_token}", with the
// token the caller passes; the HTTP agent takes its time-out from the
// published configuration.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::downloader {

inline constexpr std::uint64_t kChunkSize = 5242880;
inline constexpr std::string_view kInlinePrefix = "inline://";
inline constexpr std::string_view kStagingSuffix = ".morvane.new";

// "{install_location}.morvane.new".
[[nodiscard]] std::string staging_path(std::string_view install_location);

// The inclusive byte range `start`..`end` of `source` (a URL or a local path,
// told apart by `parse_location`). A URL gets one GET with "Range"; the whole
// reply comes back, so a server that ignores "Range" returns everything.
// Errors: the URL parser's, the HTTP error, or the I/O error.
[[nodiscard]] Result<std::string> fetch_range(std::string_view source, std::uint64_t start, std::uint64_t end,
                                              std::string_view device_token);

// What every download of an update uses again: the worker that hashes and
// writes beside a URL's transfer, with its blocks, the read buffer for local
// sources and the zstd decompressor. Made once per update and handed to
// each fetch_file, so that a file costs no new thread and no fresh buffers.
class Pipeline {
public:
    Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;
    ~Pipeline();

    struct Parts;
    [[nodiscard]] Parts& parts() { return *parts_; }

private:
    std::unique_ptr<Parts> parts_;
};

// Errors, by message: the Base64 decoder's, "invalid inline file hash",
// "cant create inline file", "can't create underlying directory", the URL
// parser's, the HTTP error, "no CL header", the integer parser's (bad
// "Content-Length"), I/O and decompressor errors, a range answer that is
// empty or too long, and "invalid file hash" (the staging file is removed).
// A local source is opened once; its first bytes serve the zstd probe and
// then the content.
[[nodiscard]] Result<void> fetch_file(const manifest::FileEntry& entry, std::string_view device_token,
                                      Pipeline& pipeline);
// One file on its own, with a pipeline of its own.
[[nodiscard]] Result<void> fetch_file(const manifest::FileEntry& entry, std::string_view device_token);

// Puts the staging files of `files` and their directories on stable
// storage; "can't flush {path} to disk" with the OS error otherwise.
[[nodiscard]] Result<void> flush_staged(const std::vector<manifest::FileEntry>& files);

}  // namespace qor::downloader
