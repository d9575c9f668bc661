// Fetches the content of one manifest file entry into its staging file
// "{install_location}.morvane.new" (a new file, mode 0600, whatever was at
// that name before, unless an interrupted download of the same entry is
// resumed, see resume.hpp): inline content, a local file or an https URL
// read in ranges of 5242881 bytes, zstd content decompressed on the way, the
// SHA-256 of the bytes as received checked against the entry's hash.
// Memory stays at one chunk plus small buffers, whatever the file size (the
// HTTP agent hands over each reply whole, so a server that ignores "Range"
// still costs its whole answer).
// Every request takes its agent and its "Authorization" header from the
// device-API client the caller passes; with its connection pool, the HEAD,
// the probe and the ranges of a file, and the files after it, share one
// connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "manifest/manifest.hpp"
#include "net/device_api.hpp"

namespace qor::downloader {

inline constexpr std::uint64_t kChunkSize = 5242880;
// How often a resumable download records its progress between range ends:
// with the writer's queue behind it, a killed agent still loses less than a
// range.
inline constexpr std::uint64_t kRecordStep = std::uint64_t{2} << 20;
inline constexpr std::string_view kInlinePrefix = "inline://";

// Told the bytes received so far and the source's size, on the calling
// thread: once at the start of a download and after each piece is handed to
// the writer. Not called for inline content.
using ProgressObserver = std::function<void(std::uint64_t received, std::uint64_t total)>;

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

// A download that fails and leaves no resume record removes its staging
// file. zstd output stops past the larger of the first frame's declared size
// and 256 times the compressed size.
// Errors, by message: the Base64 decoder's, "invalid inline file hash",
// "cant create inline file", "can't create underlying directory", the URL
// parser's, the HTTP error, "no CL header" (neither the HEAD reply nor a
// GET of the first byte told the size), the integer parser's (bad
// "Content-Length"), I/O and decompressor errors, a range answer that is
// empty or too long, "can't flush {file} to disk" when the bytes kept for
// resuming cannot be flushed, "not enough space ..." (see check_room), a
// zstd output past its bound, and "invalid file hash" (the staging file is
// removed).
// A local source is opened once; its first bytes serve the zstd probe and
// then the content.
[[nodiscard]] Result<void> fetch_file(const manifest::FileEntry& entry, const net::DeviceApi& api,
                                      Pipeline& pipeline, const ProgressObserver& progress = {});
// One file on its own, with a pipeline of its own.
[[nodiscard]] Result<void> fetch_file(const manifest::FileEntry& entry, const net::DeviceApi& api,
                                      const ProgressObserver& progress = {});

// A part opened by the caller, that an image is written to from its first
// byte; the resume record of an interrupted download is "{record_base}.resume".
struct ImageTarget {
    int fd = -1;
    std::uint64_t capacity = 0;
    std::string record_base;
};

// What went onto the part: its size and SHA-256, for the read-back check.
struct ImageWritten {
    std::uint64_t size = 0;
    std::string sha256;
};

// The root-file-system image into a part, as fetch_file does for a file
// (ranges, local files, zstd, resume, the hash checked while streaming),
// except that nothing is removed: a failed image stays where it was written.
// Plain content resumes; zstd content starts over (its compressed bytes
// would need as much room again as the image). Errors are fetch_file's, and
// "the image of {n} bytes is larger than the part ({n} bytes)" (for zstd
// content, "the image is larger than the part ({n} bytes)" once its output
// reaches the end).
[[nodiscard]] Result<ImageWritten> fetch_image(const manifest::RootfsEntry& entry, const net::DeviceApi& api,
                                               Pipeline& pipeline, const ImageTarget& target,
                                               const ProgressObserver& progress = {});

// Before a release is downloaded: whether the file systems of the staging
// files have room for the entries whose size is known without a request
// (inline content, local sources). "not enough space on the file system at
// {mount point} for {what}: {n} bytes needed, {n} free, {n} missing"
// otherwise. Each download checks its own size again once it is known.
[[nodiscard]] Result<void> check_room(const std::vector<manifest::FileEntry>& files);

// Puts the staging files of `files` and their directories on stable
// storage; "can't flush {path} to disk" with the OS error otherwise.
[[nodiscard]] Result<void> flush_staged(const std::vector<manifest::FileEntry>& files);

}  // namespace qor::downloader
