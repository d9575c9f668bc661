/*
 * Uploads the device's metadata file as a multipart form and repeats the attempt until it is
 * settled, a stop is requested or an optional budget runs out. Each attempt opens the file anew
 * and wraps it in a body object that hands out header, file bytes and closing boundary in turn, so
 * the file is not loaded into memory as a whole. The attempt sorts the result into settled or
 * worth repeating, and the outer loop alone decides on pauses and on giving up.
 */
#include "backend/metadata.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <random>
#include <thread>
#include <utility>

#include "backend/backend.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "net/http.hpp"
#include "platform/fs.hpp"

namespace qor::backend {
namespace {

// Keys are lower case, as the lookup lowers the extension first. The array size must equal the
// number of entries: a spare one would be an empty pair, which matches a name ending in a dot and
// gives an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kMediaTypes{{
    {"bin", "application/octet-stream"},
    {"conf", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"text", "text/plain"},
    {"txt", "text/plain"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
}};

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; });
    return out;
}

// A quote or line break would end the header field early; they are written
// percent-encoded as browsers do. Other names pass unchanged.
std::string escape_file_name(std::string_view name) {
    // For example, `a"b.txt` becomes `a%22b.txt`.
    std::string out;
    for (const char c : name) {
        switch (c) {
        case '"':
            out += "%22";
            break;
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        default:
            out += c;
        }
    }
    return out;
}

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

    // Private, so that a body can only come from `open`, with a file that is really open.
    MultipartFileBody(File file, std::uint64_t file_size, std::string boundary, std::string head);

    File file_;
    // Used for `size()` alone. Reading goes on to the end of the file, even if its length has
    // changed since.
    std::uint64_t file_size_ = 0;
    std::string boundary_;
    std::string head_;
    std::string tail_;
    // Bytes of `head_` already handed out. `tail_sent_` does the same for `tail_`, and both let a
    // piece be split over several small buffers.
    std::size_t head_sent_ = 0;
    std::size_t tail_sent_ = 0;
    // Once set, the file is not read again, so bytes appended to it later cannot land after the
    // closing boundary has begun.
    bool file_done_ = false;
};

// The media type registered for the file name's extension, or
// "application/octet-stream".
std::string_view media_type_for(std::string_view file_name) {
    // The last dot counts: `data.tar.gz` is looked up as `gz`, and `LOG.TXT` as `txt`.
    const std::size_t dot = file_name.rfind('.');
    // No extension, or a leading dot only (".profile").
    if (dot == std::string_view::npos || dot == 0) {
        return "application/octet-stream";
    }
    const std::string ext = ascii_lower(file_name.substr(dot + 1));
    for (const auto& [known, type] : kMediaTypes) {
        if (known == ext) {
            return type;
        }
    }
    return "application/octet-stream";
}

std::string part_head(const std::string& path, const std::string& boundary) {
    const std::string name = std::filesystem::path(path).filename().string();
    std::string head = "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"";
    // A name that is empty or not valid UTF-8 is left out of the header. The part is still sent,
    // and its media type still follows the raw name.
    if (!name.empty() && is_utf8(name)) {
        head += "; filename=\"" + escape_file_name(name) + "\"";
    }
    head += "\r\nContent-Type: ";
    head += media_type_for(name);
    head += "\r\n\r\n";
    return head;
}

Result<std::unique_ptr<MultipartFileBody>> MultipartFileBody::open(const std::string& path,
                                                                   std::string boundary) {
    File file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return std::unexpected(platform::last_os_error());
    }
    struct stat st{};
    // Asks the open handle, not the path, so the size belongs to the file that will be read even
    // if the path is replaced in between.
    if (::fstat(::fileno(file.get()), &st) != 0) {
        return std::unexpected(platform::last_os_error());
    }
    std::string head = part_head(path, boundary);
    // `std::make_unique` cannot reach the private constructor, hence the plain `new`.
    return std::unique_ptr<MultipartFileBody>(new MultipartFileBody(
        std::move(file), static_cast<std::uint64_t>(st.st_size), std::move(boundary), std::move(head)));
}

// `tail_` is built from the member `boundary_`, as the parameter has been moved from by then. This
// relies on `boundary_` being declared before `tail_`, because members are initialised in
// declaration order.
MultipartFileBody::MultipartFileBody(File file, std::uint64_t file_size, std::string boundary,
                                     std::string head)
    : file_(std::move(file)),
      file_size_(file_size),
      boundary_(std::move(boundary)),
      head_(std::move(head)),
      tail_("\r\n--" + boundary_ + "--") {}

Result<std::size_t> MultipartFileBody::read(char* buffer, std::size_t size) {
    // Each call serves one piece only, so short counts are normal. With a head of 150 bytes and a
    // buffer of 100, the calls return 100, then 50, then file bytes, then the tail. `size` must be
    // above zero, because a return of 0 means the end.
    if (head_sent_ < head_.size()) {
        const std::size_t n = std::min(size, head_.size() - head_sent_);
        std::copy_n(head_.data() + head_sent_, n, buffer);
        head_sent_ += n;
        return n;
    }
    if (!file_done_) {
        // Cleared so that an old value is not reported as the read error. If `fread` fails without
        // setting it, EIO stands in.
        errno = 0;
        const std::size_t n = std::fread(buffer, 1, size, file_.get());
        if (n > 0) {
            return n;
        }
        if (std::ferror(file_.get()) != 0) {
            return std::unexpected(platform::os_error(errno != 0 ? errno : EIO));
        }
        // Falls through to the tail within the same call: returning 0 here would end the body
        // without its closing boundary.
        file_done_ = true;
    }
    const std::size_t n = std::min(size, tail_.size() - tail_sent_);
    std::copy_n(tail_.data() + tail_sent_, n, buffer);
    tail_sent_ += n;
    return n;
}

// Done means that no further attempt is useful, which includes a refusal by the server, not just a
// finished upload.
enum class Outcome { Done, Retry };

// One attempt; on failure `error` holds the text for the retry line.
Outcome attempt(const net::DeviceApi& api, const std::string& path, std::string& error) {
    // A body can be read only once, so each attempt needs a new one. A file that cannot be opened
    // is retried like a network failure.
    auto body = MultipartFileBody::open(path, make_boundary());
    if (!body) {
        error = body.error().message();
        return Outcome::Retry;
    }
    // Shared with the reader lambda below, so the open file lives as long as the request may call
    // it.
    std::shared_ptr<MultipartFileBody> shared(std::move(*body));
    net::Request request;
    request.method = "POST";
    request.url = api.endpoint("metadata");
    request.headers = {{"Content-Type", "multipart/form-data; boundary=" + shared->boundary()}};
    std::ranges::move(api.device_headers(), std::back_inserter(request.headers));
    request.body_reader = [shared](char* buffer, std::size_t size) { return shared->read(buffer, size); };
    request.body_unused = true;
    request.expected_size = shared->size() + net::kSmallExchange;
    const auto reply = api.agent().send(request);
    if (reply) {
        return Outcome::Done;
    }
    const net::HttpError& failure = reply.error();
    // No usable answer came from the server, so a later attempt may succeed.
    if (failure.kind == net::HttpError::Kind::Transport || !failure.response) {
        error = "Upload error: " + failure.debug();
        return Outcome::Retry;
    }
    // Sending the same file again would be refused again, so this ends the upload without another
    // attempt, as does the 401 below.
    if (failure.response->status == 400) {
        QOR_ERROR(kTarget, "Metadata file has invalid format -- cannot upload");
        return Outcome::Done;
    }
    if (failure.response->status == 401) {
        QOR_ERROR(kTarget, "Unauthorized device");
        return Outcome::Done;
    }
    error = "Unexpected return response: " + failure.response->describe();
    return Outcome::Retry;
}

// A one-shot run must reach its check: a device API that is down would
// otherwise keep it here for ever.
bool out_of_budget(std::chrono::steady_clock::time_point start, std::chrono::milliseconds budget,
                   std::chrono::milliseconds pause, int attempts) {
    // Measures when the next attempt would start, not the present moment. Taking a pause of 10 s
    // and a budget of 60 s, a failure after 51 s gives up, since the next start would be at 61 s.
    // Reaching the attempt limit is enough by itself.
    const auto next_start = std::chrono::steady_clock::now() + pause;
    return attempts >= kOneShotMetadataAttempts || next_start - start > budget;
}

}  // namespace

std::string make_boundary() {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device source;
    // Both bounds are inclusive, hence the minus one. The letters and digits picked need no
    // quoting in the Content-Type header.
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    std::string boundary;
    for (int i = 0; i < 16; ++i) {
        boundary += kAlphabet[pick(source)];
    }
    return boundary;
}

void upload_metadata(const net::DeviceApi& api, const std::optional<std::string>& metadata_path,
                     const Pauses& pauses, std::optional<std::chrono::milliseconds> budget) {
    if (!metadata_path) {
        QOR_INFO(kTarget, "No metadata file set in config");
        return;
    }
    std::error_code ec;
    // The `error_code` form does not throw. A path that cannot be examined is treated like a
    // missing file and skipped.
    const auto status = std::filesystem::status(*metadata_path, ec);
    if (ec || !std::filesystem::exists(status)) {
        QOR_INFO(kTarget, "No metadata file present");
        return;
    }
    // A steady clock keeps the budget right when the system time is set during start-up.
    const auto start = std::chrono::steady_clock::now();
    for (int attempts = 1;; ++attempts) {
        std::string error;
        // The attempt is evaluated first, so one upload is tried even if a stop is already
        // pending. After a stop the last error is not logged.
        if (attempt(api, *metadata_path, error) == Outcome::Done || pauses.stop_requested()) {
            return;
        }
        // Without a budget this is skipped, and the loop runs until the upload is settled or a
        // stop is requested.
        if (budget && out_of_budget(start, *budget, kMetadataRetryPause, attempts)) {
            QOR_ERROR(kTarget, "can't upload metadata -- {}", error);
            QOR_WARN(kTarget,
                     "metadata upload given up for this run after {} attempt(s); going on with the check",
                     attempts);
            return;
        }
        QOR_ERROR(kTarget, "can't upload metadata, will try again in {} -- {}",
                  pause_text(kMetadataRetryPause), error);
        if (!pauses.wait(kMetadataRetryPause)) {
            return;
        }
    }
}

}  // namespace qor::backend
