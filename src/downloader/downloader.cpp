#include "downloader/downloader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/base64.hpp"
#include "core/location.hpp"
#include "core/log.hpp"
#include "downloader/background_writer.hpp"
#include "downloader/file_io.hpp"
#include "downloader/hashing_writer.hpp"
#include "net/http.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"

namespace qor::downloader {

struct Pipeline::Parts {
    detail::BackgroundWriter writer;
    detail::Decompressor decompressor;
    // For local sources; made at the first one.
    std::vector<char> read_buffer;
};

Pipeline::Pipeline() : parts_(std::make_unique<Parts>()) {}
Pipeline::~Pipeline() = default;

namespace {

using detail::BackgroundWriter;
using detail::HashingWriter;
using detail::Sink;
using detail::UniqueFd;

constexpr std::string_view kTarget = "qor::downloader";
constexpr std::array<unsigned char, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};
// Shorter sources are never probed for the zstd magic.
constexpr std::uint64_t kProbeMinSize = 5;

// Takes the bytes of a range, in one or more pieces.
using Consumer = std::function<Result<void>(std::string_view)>;

constexpr std::size_t kReadBuffer = BackgroundWriter::kBlockSize;

// A local source, opened once for its size, the probe and the content; the
// probe's read is the start of the content, handed on rather than read again.
class LocalFile {
public:
    LocalFile(UniqueFd fd, std::span<char> buffer) : fd_(std::move(fd)), buffer_(buffer) {}

    // Taken once; the reads stop at the end of the file whatever it says.
    [[nodiscard]] Result<std::uint64_t> size();
    // The first bytes of the file, as many as the buffer holds.
    [[nodiscard]] Result<std::string_view> head();
    // Reads only the asked range, a buffer at a time, so a large source never
    // sits in memory whole.
    [[nodiscard]] Result<void> stream(std::uint64_t start, std::uint64_t end, const Consumer& consume);

private:
    UniqueFd fd_;
    std::span<char> buffer_;
    std::optional<std::uint64_t> size_;
    // Bytes of the file's start still in the buffer.
    std::size_t head_ = 0;
};

Result<std::uint64_t> LocalFile::size() {
    if (!size_) {
        auto size = detail::file_size(fd_.get());
        if (!size) {
            return size;
        }
        size_ = *size;
    }
    return *size_;
}

Result<std::string_view> LocalFile::head() {
    auto size = this->size();
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    // Not more than the size: a read past the end would only find nothing.
    auto read = detail::read_at(fd_.get(), 0, buffer_.first(std::min<std::uint64_t>(*size, buffer_.size())));
    if (!read) {
        return std::unexpected(std::move(read.error()));
    }
    head_ = *read;
    return std::string_view(buffer_.data(), head_);
}

Result<void> LocalFile::stream(std::uint64_t start, std::uint64_t end, const Consumer& consume) {
    auto size = this->size();
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    if (end < start || start >= *size) {
        return {};
    }
    std::uint64_t left = std::min(end - start, *size - start - 1) + 1;
    std::uint64_t offset = start;
    while (left > 0) {
        std::string_view piece;
        if (offset < head_) {
            piece = std::string_view(buffer_.data() + offset, std::min<std::uint64_t>(head_ - offset, left));
        } else {
            head_ = 0;
            auto read = detail::read_at(fd_.get(), offset,
                                        buffer_.first(std::min<std::uint64_t>(left, buffer_.size())));
            if (!read) {
                return std::unexpected(std::move(read.error()));
            }
            piece = std::string_view(buffer_.data(), *read);
        }
        if (piece.empty()) {
            return {};
        }
        if (auto taken = consume(piece); !taken) {
            return taken;
        }
        offset += piece.size();
        left -= piece.size();
    }
    return {};
}

// Where the bytes come from; a URL's requests carry the device's token.
struct Source {
    url::Location location;
    std::string_view device_token;
    // The open file, for a local path.
    LocalFile* local = nullptr;
};

net::Header authorization(std::string_view device_token) {
    return {"Authorization", "Bearer " + std::string(device_token)};
}

Result<net::Response> send(net::Request request) {
    auto reply = net::http_agent().send(request);
    if (!reply) {
        return std::unexpected(reply.error().to_error());
    }
    return std::move(*reply);
}

// The body streams into the consumer as it arrives; the consumer's own error
// comes back as is, not as an HTTP error.
Result<void> http_stream(const std::string& url, std::string_view device_token, std::uint64_t start,
                         std::uint64_t end, const Consumer& consume) {
    net::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {authorization(device_token), {"Range", fmt::format("bytes={}-{}", start, end)}};
    std::optional<Error> consumer_error;
    request.body_sink = [&](std::string_view piece) {
        auto taken = consume(piece);
        if (!taken) {
            consumer_error = std::move(taken.error());
        }
        return taken.has_value();
    };
    auto reply = send(std::move(request));
    if (consumer_error) {
        return std::unexpected(std::move(*consumer_error));
    }
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return {};
}

Result<void> stream_range(const Source& source, std::uint64_t start, std::uint64_t end,
                          const Consumer& consume) {
    const std::string& where = source.location.value;
    return source.location.is_url() ? http_stream(where, source.device_token, start, end, consume)
                                    : source.local->stream(start, end, consume);
}

Result<std::string> fetch_source_range(const Source& source, std::uint64_t start, std::uint64_t end) {
    std::string out;
    auto streamed = stream_range(source, start, end, [&out](std::string_view bytes) -> Result<void> {
        out.append(bytes);
        return {};
    });
    if (!streamed) {
        return std::unexpected(std::move(streamed.error()));
    }
    return out;
}

// A "Content-Length" value: unsigned decimal with an optional "+". The error
// texts are the ones the configuration reader gives for the same mistakes.
Result<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty()) {
            return fail("invalid digit found in string");
        }
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (kMax - digit) / 10) {
            return fail("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

Result<LocalFile> open_local(const std::string& path, std::span<char> buffer) {
    auto fd = detail::open_for_reading(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    return LocalFile(std::move(*fd), buffer);
}

Result<std::uint64_t> remote_size(const std::string& url, std::string_view download_location,
                                  std::string_view device_token) {
    net::Request request;
    request.method = "HEAD";
    request.url = url;
    request.headers = {authorization(device_token)};
    auto reply = send(std::move(request));
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    const auto length = reply->header("Content-Length");
    if (!length) {
        return fail("no CL header");
    }
    auto size = parse_unsigned(*length);
    if (size) {
        QOR_INFO(kTarget, "fetching {}B from {}", *size, download_location);
    }
    return size;
}

Result<void> fetch_inline(const manifest::FileEntry& entry, const std::string& staging) {
    auto bytes = base64::decode(std::string_view(entry.download_location).substr(kInlinePrefix.size()));
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()));
    }
    auto digest = sha256_hex(*bytes);
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    if (*digest != entry.hash) {
        QOR_DEBUG(kTarget, "{}: expected hash {}, got {}", entry.name, entry.hash, *digest);
        return fail("invalid inline file hash");
    }
    auto file = detail::create_fresh(staging);
    if (!file) {
        return fail("cant create inline file", std::move(file.error()));
    }
    return detail::write_all(file->get(), *bytes);
}

Result<void> ensure_parent_directory(const std::string& staging) {
    const std::string parent = std::filesystem::path(staging).parent_path().string();
    struct stat st{};
    if (parent.empty() || ::stat(parent.c_str(), &st) == 0) {
        return {};
    }
    if (auto created = platform::create_directories(parent); !created) {
        return fail("can't create underlying directory", std::move(created.error()));
    }
    return {};
}

// The first bytes of the content: one small range request for a URL.
Result<std::string> probe(const Source& source) {
    if (!source.location.is_url()) {
        auto head = source.local->head();
        if (!head) {
            return std::unexpected(std::move(head.error()));
        }
        return std::string(head->substr(0, kZstdMagic.size()));
    }
    // Only the first four bytes matter, however many arrive.
    std::string head;
    bool enough = false;
    auto probed = stream_range(source, 0, 4, [&](std::string_view bytes) -> Result<void> {
        head.append(bytes.substr(0, kZstdMagic.size() - head.size()));
        if (head.size() == kZstdMagic.size()) {
            enough = true;
            return fail("probe complete");
        }
        return {};
    });
    if (!probed && !enough) {
        return std::unexpected(std::move(probed.error()));
    }
    return head;
}

// Content that starts with the zstd frame magic is decompressed into the
// file; anything else (including a probe answer under four bytes) is written
// as it comes.
struct ChosenSink {
    std::unique_ptr<Sink> sink;
    bool decompresses = false;
};

Result<ChosenSink> choose_sink(const Source& source, std::uint64_t total, UniqueFd file,
                               detail::Decompressor& decompressor) {
    auto plain = detail::file_sink(std::move(file));
    if (total < kProbeMinSize) {
        return ChosenSink{std::move(plain)};
    }
    auto head = probe(source);
    if (!head) {
        return std::unexpected(std::move(head.error()));
    }
    if (head->size() < kZstdMagic.size() ||
        std::memcmp(head->data(), kZstdMagic.data(), kZstdMagic.size()) != 0) {
        return ChosenSink{std::move(plain)};
    }
    auto zstd = detail::zstd_sink(std::move(plain), decompressor);
    if (!zstd) {
        return std::unexpected(std::move(zstd.error()));
    }
    return ChosenSink{std::move(*zstd), true};
}

// The writer works for one file while this lives, and lets go of it (and of
// whatever it still held) however the download ends.
class WriterTurn {
public:
    WriterTurn(BackgroundWriter& writer, Sink& target) : writer_(writer) { writer_.begin(target); }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;
    ~WriterTurn() { writer_.end(); }

private:
    BackgroundWriter& writer_;
};

// Fetches `total` bytes in inclusive ranges START..START+kChunkSize, one chunk
// in memory at a time.
Result<void> stream_chunks(const Source& source, std::uint64_t total, const Consumer& write) {
    std::uint64_t start = 0;
    std::uint64_t end = kChunkSize;
    std::uint64_t remaining = total;
    while (remaining > 0) {
        std::uint64_t received = 0;
        auto streamed = stream_range(source, start, end, [&](std::string_view bytes) -> Result<void> {
            if (bytes.size() > remaining - received) {
                return fail(fmt::format("received more than the {} bytes that remain for range {}-{}",
                                        remaining, start, end));
            }
            received += bytes.size();
            return write(bytes);
        });
        if (!streamed) {
            return streamed;
        }
        if (received == 0) {
            return fail(fmt::format("no bytes received for range {}-{} while {} bytes remain", start, end,
                                    remaining));
        }
        remaining -= received;
        start += received;
        end += received;
    }
    return {};
}

Result<void> download(const manifest::FileEntry& entry, const std::string& staging,
                      std::string_view device_token, Pipeline::Parts& parts) {
    if (auto dir = ensure_parent_directory(staging); !dir) {
        return dir;
    }
    // Always start empty: bytes left by an interrupted attempt would otherwise
    // sit in front of the new ones, outside the digest.
    auto file = detail::create_fresh(staging);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    auto location = url::parse_location(entry.download_location);
    if (!location) {
        return std::unexpected(std::move(location.error()));
    }
    std::optional<LocalFile> local;
    Result<std::uint64_t> total;
    if (location->is_url()) {
        total = remote_size(location->value, entry.download_location, device_token);
    } else {
        QOR_INFO(kTarget, "installing locally available file");
        if (parts.read_buffer.empty()) {
            parts.read_buffer.resize(kReadBuffer);
        }
        auto opened = open_local(location->value, parts.read_buffer);
        if (!opened) {
            return std::unexpected(std::move(opened.error()));
        }
        local.emplace(std::move(*opened));
        total = local->size();
    }
    if (!total) {
        return std::unexpected(std::move(total.error()));
    }
    const Source source{std::move(*location), device_token, local ? &*local : nullptr};
    auto digest = Sha256::create();
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    auto chosen = choose_sink(source, *total, std::move(*file), parts.decompressor);
    if (!chosen) {
        return std::unexpected(std::move(chosen.error()));
    }
    const bool decompresses = chosen->decompresses;
    auto writer = std::make_unique<HashingWriter>(std::move(*digest), std::move(chosen->sink));
    if (source.location.is_url()) {
        // Hashing and writing run beside the transfer. Decompressing is the
        // heaviest step, so then the receiving side takes the digest.
        const WriterTurn turn(parts.writer, decompresses ? writer->sink() : *writer);
        auto streamed = stream_chunks(source, *total, [&](std::string_view bytes) -> Result<void> {
            if (decompresses) {
                if (auto hashed = writer->hash(bytes); !hashed) {
                    return hashed;
                }
            }
            return parts.writer.write(bytes);
        });
        if (streamed) {
            streamed = parts.writer.flush();
        }
        if (!streamed) {
            return streamed;
        }
    } else {
        // Reading from the page cache is quick next to hashing and writing:
        // handing blocks to the worker would cost more than it overlaps.
        auto streamed =
            stream_chunks(source, *total, [&](std::string_view bytes) { return writer->write(bytes); });
        if (!streamed) {
            return streamed;
        }
    }
    auto received = writer->finish_digest();
    if (!received) {
        return std::unexpected(std::move(received.error()));
    }
    if (*received == entry.hash) {
        return writer->finish_sink();
    }
    QOR_DEBUG(kTarget, "{}: expected hash {}, got {}", entry.name, entry.hash, *received);
    writer.reset();
    if (auto removed = detail::remove_file(staging); !removed) {
        return removed;
    }
    return fail("invalid file hash");
}

}  // namespace

std::string staging_path(std::string_view install_location) {
    return std::string(install_location) + std::string(kStagingSuffix);
}

Result<std::string> fetch_range(std::string_view source, std::uint64_t start, std::uint64_t end,
                                std::string_view device_token) {
    auto location = url::parse_location(source);
    if (!location) {
        return std::unexpected(std::move(location.error()));
    }
    if (location->is_url()) {
        return fetch_source_range(Source{std::move(*location), device_token}, start, end);
    }
    std::vector<char> buffer(kReadBuffer);
    auto local = open_local(location->value, buffer);
    if (!local) {
        return std::unexpected(std::move(local.error()));
    }
    return fetch_source_range(Source{std::move(*location), device_token, &*local}, start, end);
}

Result<void> flush_staged(const std::vector<manifest::FileEntry>& files) {
    platform::FlushSet flush;
    for (const manifest::FileEntry& entry : files) {
        flush.add_file(staging_path(entry.install_location));
    }
    return flush.flush();
}

Result<void> fetch_file(const manifest::FileEntry& entry, std::string_view device_token, Pipeline& pipeline) {
    const std::string staging = staging_path(entry.install_location);
    if (entry.download_location.starts_with(kInlinePrefix)) {
        return fetch_inline(entry, staging);
    }
    return download(entry, staging, device_token, pipeline.parts());
}

Result<void> fetch_file(const manifest::FileEntry& entry, std::string_view device_token) {
    Pipeline pipeline;
    return fetch_file(entry, device_token, pipeline);
}

}  // namespace qor::downloader
