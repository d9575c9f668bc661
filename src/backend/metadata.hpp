// The metadata upload at start-up: the file named by `metadata_path` goes to
// the device API endpoint "metadata" as a multipart form with one part
// "file", streamed with chunked transfer encoding. Retries every second until
// the device API takes it (below 400) or refuses it for good (400, 401); a
// one-shot run gives up after a few attempts within its time budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/device_api.hpp"

namespace qor::backend {

inline constexpr std::chrono::milliseconds kMetadataRetryPause{1000};
// A one-shot run tries at most this often.
inline constexpr int kOneShotMetadataAttempts = 3;

// Uploads `metadata_path` (nothing when unset or missing), pausing `pause`
// between attempts. Returns when the upload is done or impossible. Without a
// `budget` it may wait indefinitely; with one (a one-shot run) no attempt
// starts once the budget has passed, there are at most
// kOneShotMetadataAttempts, and giving up is logged at warn level.
void upload_metadata(const net::DeviceApi& api, const std::optional<std::string>& metadata_path,
                     std::chrono::milliseconds pause = kMetadataRetryPause,
                     std::optional<std::chrono::milliseconds> budget = std::nullopt);

// 16 characters drawn uniformly from A-Z, a-z, 0-9.
[[nodiscard]] std::string make_boundary();

// The media type registered for the file name's extension, or
// "application/octet-stream".
[[nodiscard]] std::string_view media_type_for(std::string_view file_name);

// The multipart body of one attempt, read piece by piece: the part header,
// the file's bytes as they are read, the closing boundary.
class MultipartFileBody {
public:
    // Opens the file; the error is the operating system's.
    [[nodiscard]] static Result<std::unique_ptr<MultipartFileBody>> open(const std::string& path,
                                                                         std::string boundary);

    [[nodiscard]] const std::string& boundary() const { return boundary_; }
    // The body's length as the file stood when opened (it sets the
    // exchange's deadline).
    [[nodiscard]] std::uint64_t size() const { return head_.size() + file_size_ + tail_.size(); }
    // Fills `buffer`; 0 at the end.
    [[nodiscard]] Result<std::size_t> read(char* buffer, std::size_t size);

private:
    struct FileCloser {
        void operator()(std::FILE* file) const noexcept { std::fclose(file); }
    };
    using File = std::unique_ptr<std::FILE, FileCloser>;

    MultipartFileBody(File file, std::uint64_t file_size, std::string boundary, std::string head);

    File file_;
    std::uint64_t file_size_ = 0;
    std::string boundary_;
    std::string head_;
    std::string tail_;
    std::size_t head_sent_ = 0;
    std::size_t tail_sent_ = 0;
    bool file_done_ = false;
};

}  // namespace qor::backend
