#include "downloader/downloader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "core/base64.hpp"
#include "core/location.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "downloader/background_writer.hpp"
#include "downloader/file_io.hpp"
#include "downloader/hashing_writer.hpp"
#include "net/http.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"

namespace qor::downloader {
namespace {

using detail::BackgroundWriter;
using detail::HashingWriter;
using detail::Sink;
using detail::UniqueFd;

constexpr std::string_view kTarget = "qor::downloader";
constexpr std::array<unsigned char, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};
// Shorter sources are never probed for the zstd magic.
constexpr std::uint64_t kProbeMinSize = 5;

// Where the bytes come from; a URL's requests carry the device's token.
struct Source {
    url::Location location;
    const net::DeviceApi& api;
};

Result<net::Response> send(const net::DeviceApi& api, net::Request request) {
    auto reply = api.agent().send(request);
    if (!reply) {
        return std::unexpected(reply.error().to_error());
    }
    return std::move(*reply);
}

// Takes the bytes of a range, in one or more pieces.
using Consumer = std::function<Result<void>(std::string_view)>;

// The body streams into the consumer as it arrives; the consumer's own error
// comes back as is, not as an HTTP error.
Result<void> http_stream(const std::string& url, const net::DeviceApi& api, std::uint64_t start,
                         std::uint64_t end, const Consumer& consume) {
    net::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {api.authorization(), {"Range", fmt::format("bytes={}-{}", start, end)}};
    std::optional<Error> consumer_error;
    request.body_sink = [&](std::string_view piece) {
        auto taken = consume(piece);
        if (!taken) {
            consumer_error = std::move(taken.error());
        }
        return taken.has_value();
    };
    auto reply = send(api, std::move(request));
    if (consumer_error) {
        return std::unexpected(std::move(*consumer_error));
    }
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return {};
}

constexpr std::size_t kReadBuffer = 1 << 20;

// Reads only the asked range, a buffer at a time, so a large local source
// never sits in memory whole.
Result<void> path_stream(const std::string& path, std::uint64_t start, std::uint64_t end,
                         const Consumer& consume) {
    auto fd = detail::open_for_reading(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    auto size = detail::file_size(fd->get());
    if (!size) {
        return std::unexpected(std::move(size.error()));
    }
    if (end < start || start >= *size) {
        return {};
    }
    std::uint64_t left = std::min(end - start, *size - start - 1) + 1;
    std::uint64_t offset = start;
    while (left > 0) {
        auto piece = detail::read_at(fd->get(), offset, std::min<std::uint64_t>(left, kReadBuffer));
        if (!piece) {
            return std::unexpected(std::move(piece.error()));
        }
        if (piece->empty()) {
            return {};
        }
        if (auto taken = consume(*piece); !taken) {
            return taken;
        }
        offset += piece->size();
        left -= piece->size();
    }
    return {};
}

Result<void> stream_range(const Source& source, std::uint64_t start, std::uint64_t end,
                          const Consumer& consume) {
    const std::string& where = source.location.value;
    return source.location.is_url() ? http_stream(where, source.api, start, end, consume)
                                    : path_stream(where, start, end, consume);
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

Result<std::uint64_t> local_size(const std::string& path) {
    QOR_INFO(kTarget, "installing locally available file");
    auto fd = detail::open_for_reading(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    return detail::file_size(fd->get());
}

Result<std::uint64_t> remote_size(const std::string& url, std::string_view download_location,
                                  const net::DeviceApi& api) {
    net::Request request;
    request.method = "HEAD";
    request.url = url;
    request.headers = {api.authorization()};
    auto reply = send(api, std::move(request));
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    const auto length = reply->header("Content-Length");
    if (!length) {
        return fail("no CL header");
    }
    auto size = parse_u64(*length);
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
    struct stat st {};
    if (parent.empty() || ::stat(parent.c_str(), &st) == 0) {
        return {};
    }
    if (auto created = platform::create_directories(parent); !created) {
        return fail("can't create underlying directory", std::move(created.error()));
    }
    return {};
}

// Content that starts with the zstd frame magic is decompressed into the
// file; anything else (including a probe answer under four bytes) is written
// as it comes.
Result<std::unique_ptr<Sink>> choose_sink(const Source& source, std::uint64_t total, UniqueFd file) {
    auto plain = detail::file_sink(std::move(file));
    if (total < kProbeMinSize) {
        return plain;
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
    if (head.size() < kZstdMagic.size() ||
        std::memcmp(head.data(), kZstdMagic.data(), kZstdMagic.size()) != 0) {
        return plain;
    }
    return detail::zstd_sink(std::move(plain));
}

// Fetches `total` bytes in inclusive ranges START..START+kChunkSize, one chunk
// in memory at a time.
Result<void> stream_chunks(const Source& source, std::uint64_t total, BackgroundWriter& writer) {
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
            return writer.write(bytes);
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
                      const net::DeviceApi& api) {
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
    const Source source{std::move(*location), api};
    const std::string& where = source.location.value;
    auto total =
        source.location.is_url() ? remote_size(where, entry.download_location, api) : local_size(where);
    if (!total) {
        return std::unexpected(std::move(total.error()));
    }
    auto digest = Sha256::create();
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    auto sink = choose_sink(source, *total, std::move(*file));
    if (!sink) {
        return std::unexpected(std::move(sink.error()));
    }
    auto writer = std::make_unique<HashingWriter>(std::move(*digest), std::move(*sink));
    {
        // Hashing and writing run beside the transfer.
        BackgroundWriter background(*writer);
        auto streamed = stream_chunks(source, *total, background);
        if (streamed) {
            streamed = background.flush();
        }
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

Result<std::string> fetch_range(std::string_view source, std::uint64_t start, std::uint64_t end,
                                const net::DeviceApi& api) {
    auto location = url::parse_location(source);
    if (!location) {
        return std::unexpected(std::move(location.error()));
    }
    return fetch_source_range(Source{std::move(*location), api}, start, end);
}

Result<void> flush_staged(const std::vector<manifest::FileEntry>& files) {
    platform::FlushSet flush;
    for (const manifest::FileEntry& entry : files) {
        flush.add_file(manifest::staging_path(entry));
    }
    return flush.flush();
}

Result<void> fetch_file(const manifest::FileEntry& entry, const net::DeviceApi& api) {
    const std::string staging = manifest::staging_path(entry);
    if (entry.download_location.starts_with(kInlinePrefix)) {
        return fetch_inline(entry, staging);
    }
    return download(entry, staging, api);
}

}  // namespace qor::downloader
