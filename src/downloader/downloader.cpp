#include "downloader/downloader.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/base64.hpp"
#include "core/location.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "downloader/background_writer.hpp"
#include "downloader/file_io.hpp"
#include "downloader/hashing_writer.hpp"
#include "downloader/local_file.hpp"
#include "downloader/resume.hpp"
#include "downloader/syncer.hpp"
#include "net/http.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"

namespace qor::downloader {

struct Pipeline::Parts {
    detail::BackgroundWriter writer;
    detail::Syncer syncer;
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
using detail::Syncer;
using detail::UniqueFd;

constexpr std::string_view kTarget = "qor::downloader";
constexpr std::array<unsigned char, 4> kZstdMagic{0x28, 0xB5, 0x2F, 0xFD};
// Shorter sources are never probed for the zstd magic.
constexpr std::uint64_t kProbeMinSize = 5;

using detail::Consumer;
using detail::LocalFile;
// Work that must be done before a request goes out.
using BeforeSend = std::function<Result<void>()>;

constexpr std::size_t kReadBuffer = BackgroundWriter::kBlockSize;

// Where the bytes come from; a URL's requests carry the device's token.
struct Source {
    url::Location location;
    const net::DeviceApi& api;
    // The open file, for a local path.
    LocalFile* local = nullptr;
};

Result<net::Response> send(const net::DeviceApi& api, const net::Request& request) {
    auto reply = api.agent().send(request);
    if (!reply) {
        return std::unexpected(reply.error().to_error());
    }
    return std::move(*reply);
}

// The body streams into the consumer as it arrives; the consumer's own error
// (or that of `before`, run once the connection is up) comes back as is, not
// as an HTTP error.
Result<void> http_stream(const std::string& url, const net::DeviceApi& api, std::uint64_t start,
                         std::uint64_t end, std::uint64_t expected, const Consumer& consume,
                         const BeforeSend& before) {
    net::Request request;
    request.method = "GET";
    request.url = url;
    request.expected_size = expected + net::kSmallExchange;
    request.headers = {api.authorization(), {"Range", fmt::format("bytes={}-{}", start, end)}};
    std::optional<Error> consumer_error;
    const auto keep = [&consumer_error](Result<void> outcome) {
        if (!outcome) {
            consumer_error = std::move(outcome.error());
        }
        return !consumer_error;
    };
    request.body_sink = [&](std::string_view piece) { return keep(consume(piece)); };
    if (before) {
        request.before_send = [&] { return keep(before()); };
    }
    auto reply = send(api, request);
    if (consumer_error) {
        return std::unexpected(std::move(*consumer_error));
    }
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    return {};
}

// `expected`: how many bytes the answer may rightly hold (a server that
// ignores "Range" sends all that remain); it sets the request's deadline.
Result<void> stream_range(const Source& source, std::uint64_t start, std::uint64_t end,
                          std::uint64_t expected, const Consumer& consume, const BeforeSend& before = {}) {
    const std::string& where = source.location.value;
    return source.location.is_url() ? http_stream(where, source.api, start, end, expected, consume, before)
                                    : source.local->stream(start, end, consume);
}

Result<LocalFile> open_local(const std::string& path, std::span<char> buffer) {
    auto fd = detail::open_for_reading(path);
    if (!fd) {
        return std::unexpected(std::move(fd.error()));
    }
    return LocalFile(std::move(*fd), buffer);
}

// The total of a "Content-Range" value "bytes {range}/{total}".
std::optional<std::uint64_t> content_range_total(std::string_view value, std::string_view range) {
    const std::string prefix = fmt::format("bytes {}/", range);
    if (!value.starts_with(prefix)) {
        return std::nullopt;
    }
    auto total = parse_u64(value.substr(prefix.size()));
    return total ? std::optional<std::uint64_t>(*total) : std::nullopt;
}

// The size from one GET of the first byte, for a server whose HEAD reply
// has no "Content-Length" (one does so for an empty file): a 206 tells it in
// "Content-Range" ("bytes 0-0/{size}"), a 416 as "bytes */0" (the file is
// empty), and a server that ignores "Range" sends the whole file, taken
// only when it is the one byte asked for or nothing. Nullopt otherwise.
std::optional<std::uint64_t> size_from_first_byte(const std::string& url, const net::DeviceApi& api) {
    constexpr std::size_t kAsked = 1;
    net::Request request;
    request.method = "GET";
    request.url = url;
    request.headers = {api.authorization(), {"Range", "bytes=0-0"}};
    request.expected_size = kAsked + net::kSmallExchange;
    std::size_t received = 0;
    request.body_sink = [&received](std::string_view piece) {
        received += piece.size();
        return received <= kAsked;
    };
    auto reply = api.agent().send(request);
    if (!reply) {
        const auto& response = reply.error().response;
        if (!response || response->status != 416) {
            return std::nullopt;
        }
        const auto range = response->header("Content-Range");
        return range && content_range_total(*range, "*") == 0 ? std::optional<std::uint64_t>(0)
                                                              : std::nullopt;
    }
    if (reply->status == 206) {
        const auto range = reply->header("Content-Range");
        const auto total = range ? content_range_total(*range, "0-0") : std::nullopt;
        return total && *total > 0 && received == kAsked ? total : std::nullopt;
    }
    // A 200 is the whole file.
    const auto length = reply->header("Content-Length");
    if (reply->status != 200 || !length) {
        return std::nullopt;
    }
    auto size = parse_u64(*length);
    return size && *size == received ? std::optional<std::uint64_t>(*size) : std::nullopt;
}

Result<std::uint64_t> remote_size(const std::string& url, std::string_view download_location,
                                  const net::DeviceApi& api) {
    net::Request request;
    request.method = "HEAD";
    request.url = url;
    request.headers = {api.authorization()};
    auto reply = send(api, request);
    if (!reply) {
        return std::unexpected(std::move(reply.error()));
    }
    Result<std::uint64_t> size = fail("no CL header");
    if (const auto length = reply->header("Content-Length")) {
        size = parse_u64(*length);
    } else if (const auto learned = size_from_first_byte(url, api)) {
        size = *learned;
    }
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
        QOR_DEBUG(kTarget, "{}: expected hash {}, got {}", terminal_safe(entry.name), entry.hash, *digest);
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
    auto created = platform::create_directories(parent);
    if (!created) {
        return fail("can't create underlying directory", std::move(created.error()));
    }
    // New directories are recorded in their parents before anything counts on them.
    platform::FlushSet flush;
    flush.add_created(*created);
    return flush.flush();
}

bool has_zstd_magic(std::string_view head) {
    return head.size() >= kZstdMagic.size() &&
           std::memcmp(head.data(), kZstdMagic.data(), kZstdMagic.size()) == 0;
}

// True for content that starts with the zstd frame magic; anything else
// (including a probe answer under four bytes) is written as it comes.
Result<bool> probe_zstd(const Source& source, std::uint64_t total) {
    // The bytes 0-4 the probe asks for.
    constexpr std::uint64_t kProbeLength = 5;
    if (total < kProbeMinSize) {
        return false;
    }
    if (!source.location.is_url()) {
        // The probe's read is the start of the content, kept for it.
        auto head = source.local->head();
        if (!head) {
            return std::unexpected(std::move(head.error()));
        }
        return has_zstd_magic(*head);
    }
    // The answer is read to its end, so that its connection serves the next
    // request; it stops only past the bytes asked for (a server that ignores
    // "Range"), with the magic's bytes already in.
    std::string head;
    bool enough = false;
    auto probed = stream_range(source, 0, 4, kProbeLength, [&](std::string_view bytes) -> Result<void> {
        if (bytes.size() > kProbeLength - head.size()) {
            head.append(bytes.substr(0, kProbeLength - head.size()));
            enough = true;
            return fail("probe complete");
        }
        head.append(bytes);
        return {};
    });
    if (!probed && !enough) {
        return std::unexpected(std::move(probed.error()));
    }
    return has_zstd_magic(head);
}

// What a download into a part tells its caller: how many bytes went onto
// the part, and for zstd content the SHA-256 of those bytes (otherwise they
// are the bytes received, whose digest the entry's hash already checks).
struct PartTally {
    std::uint64_t written = 0;
    std::uint64_t capacity = 0;
    std::optional<Sha256> digest;
};

// Counts what reaches the part and refuses anything past its end.
class PartSink final : public Sink {
public:
    PartSink(std::unique_ptr<Sink> out, PartTally& tally) : out_(std::move(out)), tally_(tally) {}
    Result<void> write(std::string_view bytes) override {
        if (bytes.size() > tally_.capacity - tally_.written) {
            return fail(fmt::format("the image is larger than the part ({} bytes)", tally_.capacity));
        }
        if (tally_.digest) {
            if (auto hashed = tally_.digest->update(bytes); !hashed) {
                return hashed;
            }
        }
        tally_.written += bytes.size();
        return out_->write(bytes);
    }
    Result<void> finish() override { return out_->finish(); }

private:
    std::unique_ptr<Sink> out_;
    PartTally& tally_;
};

// Where a download's bytes go: a staging file made for it, or a part the
// caller opened. `staging` names the resume record ("{staging}.resume")
// either way.
struct Destination {
    std::string staging;
    int part_fd = -1;
    PartTally* tally = nullptr;

    [[nodiscard]] bool is_part() const { return part_fd >= 0; }

    // An empty staging file, or the part from its first byte.
    [[nodiscard]] Result<UniqueFd> open_fresh() const {
        if (!is_part()) {
            return detail::create_fresh(staging);
        }
        return at(0);
    }
    // Goes on after `keep` bytes; nullopt when that cannot be done.
    [[nodiscard]] std::optional<UniqueFd> reopen(std::uint64_t keep) const {
        if (!is_part()) {
            return detail::reopen_owned(staging, keep);
        }
        auto fd = at(keep);
        return fd ? std::optional<UniqueFd>(std::move(*fd)) : std::nullopt;
    }
    // The sink that writes into `fd`, `offset` bytes in.
    [[nodiscard]] std::unique_ptr<Sink> output(UniqueFd fd, std::uint64_t offset, bool zstd) const {
        std::unique_ptr<Sink> sink = detail::file_sink(std::move(fd));
        if (!is_part()) {
            return sink;
        }
        tally->written = offset;
        tally->digest.reset();
        if (zstd) {
            if (auto digest = Sha256::create()) {
                tally->digest.emplace(std::move(*digest));
            }
        }
        return std::make_unique<PartSink>(std::move(sink), *tally);
    }

private:
    [[nodiscard]] Result<UniqueFd> at(std::uint64_t offset) const {
        auto fd = detail::duplicate(part_fd);
        if (!fd) {
            return fd;
        }
        if (::lseek(fd->get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
            return std::unexpected(platform::last_os_error());
        }
        return fd;
    }
};

// Where a download begins: the writer, whose digest already holds the bytes
// staged by an earlier attempt, and the first byte still to fetch. `kept` is
// the file whose flushed prefix a resume record describes (the staging file,
// or the compressed bytes for zstd); unset when the download cannot resume.
struct Plan {
    std::unique_ptr<HashingWriter> writer;
    std::uint64_t total = 0;
    std::uint64_t offset = 0;
    bool zstd = false;
    std::optional<UniqueFd> kept;
    // For zstd content that can resume: the compressed bytes' file, which
    // the writer fills just before it decompresses the same bytes.
    std::unique_ptr<Sink> compressed;
};

Result<Plan> fresh_plan(const Source& source, std::uint64_t total, UniqueFd file, const Destination& dest,
                        detail::Decompressor& decompressor) {
    const std::string& staging = dest.staging;
    auto digest = Sha256::create();
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    auto zstd = probe_zstd(source, total);
    if (!zstd) {
        return std::unexpected(std::move(zstd.error()));
    }
    // Only URLs resume: a local source is cheap to read again. A file of one
    // range costs no more to fetch again than a resumed download may lose
    // anyway, so it is spared the flushes of a record.
    // A zstd image is not kept compressed beside the part: it would need as
    // much room again as the part holds.
    const bool resumable = source.location.is_url() && total > kChunkSize + 1 && !(*zstd && dest.is_part());
    Plan plan;
    plan.total = total;
    plan.zstd = *zstd;
    std::unique_ptr<Sink> sink;
    if (!*zstd) {
        if (resumable) {
            auto kept = detail::duplicate(file.get());
            if (!kept) {
                return std::unexpected(std::move(kept.error()));
            }
            plan.kept = std::move(*kept);
        }
        sink = dest.output(std::move(file), 0, false);
    } else {
        auto decompress = detail::zstd_sink(dest.output(std::move(file), 0, true), decompressor, total);
        if (!decompress) {
            return std::unexpected(std::move(decompress.error()));
        }
        sink = std::move(*decompress);
        if (resumable) {
            // The decompressor's state cannot be saved; the compressed bytes can.
            auto compressed = detail::create_fresh(compressed_path(staging));
            if (!compressed) {
                return std::unexpected(std::move(compressed.error()));
            }
            auto kept = detail::duplicate(compressed->get());
            if (!kept) {
                return std::unexpected(std::move(kept.error()));
            }
            plan.kept = std::move(*kept);
            plan.compressed = detail::file_sink(std::move(*compressed));
        }
    }
    plan.writer = std::make_unique<HashingWriter>(std::move(*digest), std::move(sink));
    return plan;
}

// Reads the first `length` bytes of `fd` a buffer at a time.
Result<void> read_prefix(int fd, std::uint64_t length, const Consumer& consume) {
    std::uint64_t offset = 0;
    while (offset < length) {
        auto piece = detail::read_at(fd, offset, detail::at_most(length - offset, kReadBuffer));
        if (!piece) {
            return std::unexpected(std::move(piece.error()));
        }
        if (piece->empty()) {
            return fail("staged bytes ended early");
        }
        if (auto taken = consume(*piece); !taken) {
            return taken;
        }
        offset += piece->size();
    }
    return {};
}

// Goes on from the first `offset` bytes an earlier attempt staged for this
// entry, once they hash to `prefix_hash`; the reason otherwise.
Result<Plan> resume_from(const ResumeRecord& record, std::uint64_t offset, const std::string& prefix_hash,
                         const Destination& dest, detail::Decompressor& decompressor) {
    const std::string& staging = dest.staging;
    const std::uint64_t total = record.size;
    // A genuine record always covers the first range, so the magic is there.
    if (total >= kProbeMinSize && offset < kZstdMagic.size()) {
        return fail("too few bytes staged");
    }
    auto kept = record.zstd ? detail::reopen_owned(compressed_path(staging), offset) : dest.reopen(offset);
    if (!kept) {
        return fail("the staged bytes are missing or not the agent's own");
    }
    auto digest = Sha256::create();
    if (!digest) {
        return std::unexpected(std::move(digest.error()));
    }
    std::string head;
    auto hashed = read_prefix(kept->get(), offset, [&](std::string_view bytes) {
        if (head.size() < kZstdMagic.size()) {
            head.append(bytes.substr(0, kZstdMagic.size() - head.size()));
        }
        return digest->update(bytes);
    });
    if (!hashed) {
        return std::unexpected(std::move(hashed.error()));
    }
    auto prefix = digest->peek_hex();
    if (!prefix) {
        return std::unexpected(std::move(prefix.error()));
    }
    if (*prefix != prefix_hash) {
        return fail("the staged bytes do not match their record");
    }
    if (total >= kProbeMinSize && has_zstd_magic(head) != record.zstd) {
        return fail("the staged bytes do not match their record");
    }
    auto writer = detail::duplicate(kept->get());
    if (!writer) {
        return std::unexpected(std::move(writer.error()));
    }
    Plan plan;
    std::unique_ptr<Sink> sink =
        record.zstd ? detail::file_sink(std::move(*writer)) : dest.output(std::move(*writer), offset, false);
    if (record.zstd) {
        // The decompressor starts again from the first compressed byte.
        auto file = detail::create_fresh(staging);
        if (!file) {
            return std::unexpected(std::move(file.error()));
        }
        auto decompress = detail::zstd_sink(detail::file_sink(std::move(*file)), decompressor, total);
        if (!decompress) {
            return std::unexpected(std::move(decompress.error()));
        }
        auto replayed = read_prefix(kept->get(), offset,
                                    [&](std::string_view bytes) { return (*decompress)->write(bytes); });
        if (!replayed) {
            return std::unexpected(std::move(replayed.error()));
        }
        plan.compressed = std::move(sink);
        sink = std::move(*decompress);
    }
    plan.writer = std::make_unique<HashingWriter>(std::move(*digest), std::move(sink));
    plan.total = total;
    plan.offset = offset;
    plan.zstd = record.zstd;
    plan.kept = std::move(*kept);
    return plan;
}

// Goes on from the record's first claim that the staged bytes still match:
// the bytes written, or after a power cut that lost some of them, the bytes
// flushed. The reason the first claim failed otherwise.
Result<Plan> resume_plan(const ResumeRecord& record, std::uint64_t total, const Destination& dest,
                         detail::Decompressor& decompressor) {
    if (record.zstd && dest.is_part()) {
        return fail("a zstd image starts over");
    }
    if (record.size != total) {
        return fail(fmt::format("the size changed from {} to {}", record.size, total));
    }
    auto plan = resume_from(record, record.offset, record.prefix_hash, dest, decompressor);
    if (plan || record.durable_offset == 0 || record.durable_offset == record.offset) {
        return plan;
    }
    auto durable = resume_from(record, record.durable_offset, record.durable_prefix_hash, dest, decompressor);
    return durable ? std::move(durable) : std::move(plan);
}

// What a download does around its ranges; each may be empty.
struct RangeHooks {
    // Once the connection for a range is up, before its request goes out.
    BeforeSend before;
    // After each whole range, with the bytes received so far.
    std::function<Result<void>(std::uint64_t)> after;
};

// Fetches the bytes from `offset` to `total` in inclusive ranges
// START..START+kChunkSize, one chunk in memory at a time. `misfit` tells
// that a range answer was empty or too long (a server that stopped honouring
// "Range" fails that way on every resumed attempt).
Result<void> stream_chunks(const Source& source, std::uint64_t offset, std::uint64_t total,
                           const Consumer& write, const RangeHooks& hooks, bool& misfit,
                           const ProgressObserver& progress) {
    std::uint64_t start = offset;
    std::uint64_t end = offset + kChunkSize;
    std::uint64_t remaining = total - offset;
    while (remaining > 0) {
        std::uint64_t received = 0;
        const auto consume = [&](std::string_view bytes) -> Result<void> {
            if (bytes.size() > remaining - received) {
                misfit = true;
                return fail(fmt::format("received more than the {} bytes that remain for range {}-{}",
                                        remaining, start, end));
            }
            received += bytes.size();
            auto written = write(bytes);
            if (written && progress) {
                progress(total - remaining + received, total);
            }
            return written;
        };
        if (auto streamed = stream_range(source, start, end, remaining, consume, hooks.before); !streamed) {
            return streamed;
        }
        if (received == 0) {
            misfit = true;
            return fail(fmt::format("no bytes received for range {}-{} while {} bytes remain", start, end,
                                    remaining));
        }
        remaining -= received;
        start += received;
        end += received;
        if (hooks.after) {
            if (auto done = hooks.after(start); !done) {
                return done;
            }
        }
    }
    return {};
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

// Records how far a download got, so that the next attempt goes on from
// there. Every kRecordStep bytes received, and at the end of each whole range,
// the writer, once it has put those bytes in the kept file, writes a record
// claiming them; the receiving side never waits for it. A dropped connection
// then costs at most the last kRecordStep bytes received (what the writer
// holds is written and recorded first), a killed agent at most also what the
// writer had not yet written (its queue, 2 MiB): less than a range either way.
// Writing a record waits for no disk. The flushes run on the syncer beside the
// transfer, one per range: the kept file up to the range's end, after which
// that range becomes the durable claim of the next records, and the record
// then written. After a power cut the first claim may name bytes the disk
// lost; the durable one was flushed before any record made it. A record that
// cannot be written costs only the resume: a warning, and no more records for
// this download. A flush that fails fails the download: the bytes may be lost.
class Recorder {
public:
    Recorder(const manifest::FileEntry& entry, const std::string& staging, Plan& plan,
             BackgroundWriter& writer, Syncer& syncer)
        : entry_(entry),
          staging_(staging),
          plan_(plan),
          kept_(plan.kept ? plan.kept->get() : -1),
          kept_path_(plan.zstd ? compressed_path(staging) : staging),
          writer_(writer),
          syncer_(syncer),
          received_(plan.offset),
          posted_(plan.offset) {}
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;
    // No job may outlive what it refers to.
    ~Recorder() { syncer_.wait(); }

    // After `count` more bytes went to the writer: every kRecordStep bytes,
    // has the writer record them (no flush).
    Result<void> received(std::size_t count) {
        received_ += count;
        if (!active() || received_ - posted_ < kRecordStep) {
            return {};
        }
        return post(received_, false);
    }

    // At the end of a whole range, `offset` bytes in. The last one is recorded
    // too: a later attempt of the release then only asks for its size.
    void range_done(std::uint64_t offset) {
        if (active()) {
            pending_ = offset;
        }
    }

    // Before the next request, and after the last range: has the writer
    // record the last whole range and queue its flush. The first error of a
    // write or a flush so far.
    Result<void> settle() {
        if (auto flushed = flush_failure(); !flushed) {
            return flushed;
        }
        const std::optional<std::uint64_t> offset = std::exchange(pending_, std::nullopt);
        if (!offset || !active()) {
            return {};
        }
        return post(*offset, true);
    }

    // Waits until the writer has recorded all it was asked to and every flush
    // asked for has run; the first error.
    Result<void> finish() {
        auto written = writer_.flush();
        syncer_.wait();
        if (!written) {
            return written;
        }
        return flush_failure();
    }

private:
    struct Claim {
        std::uint64_t offset = 0;
        std::string prefix_hash;
    };

    [[nodiscard]] bool active() const { return kept_ >= 0 && !stopped_; }

    // Has the writer record the first `offset` bytes once it has written
    // them, and with `flush` make them durable. zstd bytes are hashed on this
    // side, so their digest is known now; plain ones by the writer, so it
    // takes the digest when it gets there.
    Result<void> post(std::uint64_t offset, bool flush) {
        posted_ = offset;
        std::optional<std::string> digest;
        if (plan_.zstd) {
            auto taken = plan_.writer->digest_so_far();
            if (!taken) {
                return std::unexpected(std::move(taken.error()));
            }
            digest = std::move(*taken);
        }
        return writer_.mark([this, offset, flush, digest = std::move(digest)]() mutable {
            if (!digest) {
                auto taken = plan_.writer->digest_so_far();
                if (!taken) {
                    return;  // no record: only the resume is lost
                }
                digest = std::move(*taken);
            }
            record(offset, std::move(*digest), flush);
        });
    }

    Result<void> flush_failure() {
        const std::lock_guard lock(mutex_);
        if (flush_error_) {
            return std::unexpected(*flush_error_);
        }
        return {};
    }

    // On the writer.
    void record(std::uint64_t offset, std::string prefix_hash, bool flush) {
        Claim durable;
        {
            const std::lock_guard lock(mutex_);
            durable = durable_;
        }
        const ResumeRecord record{
            entry_.hash, entry_.download_location, plan_.total,        offset, prefix_hash,
            plan_.zstd,  durable.offset,           durable.prefix_hash};
        if (auto saved = write_resume_record(staging_, record); !saved) {
            QOR_WARN(kTarget, "can't record the progress of {}, it will not resume: {}",
                     qor::quoted(staging_), saved.error().message());
            stopped_ = true;
            return;
        }
        if (!flush) {
            return;
        }
        syncer_.post([this, claim = Claim{offset, std::move(prefix_hash)}]() mutable {
            make_durable(std::move(claim));
        });
    }

    // On the syncer.
    void make_durable(Claim claim) {
        if (stopped_) {
            return;
        }
        auto flushed = platform::flush_fd(kept_);
        if (!flushed) {
            stopped_ = true;
            const std::lock_guard lock(mutex_);
            flush_error_ = Error(fmt::format("can't flush {} to disk", qor::quoted(kept_path_)),
                                 std::move(flushed.error()));
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            durable_ = std::move(claim);
        }
        // Whichever record is there now claims no more as durable than the
        // bytes just flushed.
        if (auto saved = flush_resume_record(staging_); !saved) {
            QOR_WARN(kTarget, "can't flush the record of {}: {}", qor::quoted(staging_),
                     saved.error().message());
        }
    }

    const manifest::FileEntry& entry_;
    const std::string& staging_;
    Plan& plan_;
    const int kept_;  // the file a record describes; -1: no records
    const std::string kept_path_;
    BackgroundWriter& writer_;
    Syncer& syncer_;
    // Receiving side only:
    std::uint64_t received_;                // bytes handed to the writer
    std::uint64_t posted_;                  // the last offset the writer was asked to record
    std::optional<std::uint64_t> pending_;  // a range end to record
    std::atomic<bool> stopped_ = false;
    std::mutex mutex_;
    Claim durable_;
    std::optional<Error> flush_error_;
};

// What a download reads from: a URL, or a local file opened here once for
// its size, the probe and the content.
struct Opened {
    std::optional<LocalFile> local;
};

Result<std::uint64_t> source_size(Source& source, std::string_view download_location, Opened& opened,
                                  std::vector<char>& buffer) {
    const std::string& where = source.location.value;
    if (source.location.is_url()) {
        return remote_size(where, download_location, source.api);
    }
    QOR_INFO(kTarget, "installing locally available file");
    if (buffer.empty()) {
        buffer.resize(kReadBuffer);
    }
    auto file = open_local(where, buffer);
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    opened.local.emplace(std::move(*file));
    source.local = &*opened.local;
    return opened.local->size();
}

// A download that starts from zero: the staging file (and any resume data of
// an earlier entry) is replaced before anything is fetched.
Result<Plan> start_fresh(const Result<url::Location>& location, std::optional<std::uint64_t> total,
                         const manifest::FileEntry& entry, const Destination& dest, const net::DeviceApi& api,
                         Pipeline::Parts& parts, Opened& opened) {
    discard_resume(dest.staging);
    auto file = dest.open_fresh();
    if (!file) {
        return std::unexpected(std::move(file.error()));
    }
    if (!location) {
        return std::unexpected(location.error());
    }
    Source source{*location, api};
    if (!total) {
        auto size = source_size(source, entry.download_location, opened, parts.read_buffer);
        if (!size) {
            return std::unexpected(std::move(size.error()));
        }
        total = *size;
    }
    return fresh_plan(source, *total, std::move(*file), dest, parts.decompressor);
}

// The record an earlier attempt of this very entry left, if any.
std::optional<ResumeRecord> resumable_record(const Result<url::Location>& location,
                                             const manifest::FileEntry& entry, const std::string& staging) {
    if (!location || !location->is_url()) {
        return std::nullopt;
    }
    auto record = read_resume_record(staging);
    if (!record || !record_matches(*record, entry)) {
        return std::nullopt;
    }
    return record;
}

// Goes on from an earlier attempt of the same entry when its staged bytes
// check out, otherwise starts from zero with an empty staging file.
Result<Plan> plan_download(const manifest::FileEntry& entry, const Destination& dest,
                           const Result<url::Location>& location, const net::DeviceApi& api,
                           Pipeline::Parts& parts, Opened& opened) {
    std::optional<std::uint64_t> total;
    if (auto record = resumable_record(location, entry, dest.staging)) {
        auto size = remote_size(location->value, entry.download_location, api);
        if (!size) {
            return std::unexpected(std::move(size.error()));
        }
        total = *size;
        auto resumed = resume_plan(*record, *total, dest, parts.decompressor);
        if (resumed) {
            QOR_INFO(kTarget, "resuming {} at byte {}", terminal_safe(entry.name), resumed->offset);
            return resumed;
        }
        QOR_INFO(kTarget, "can't resume {}, starting over: {}", terminal_safe(entry.name),
                 resumed.error().message());
    }
    return start_fresh(location, total, entry, dest, api, parts, opened);
}

// The writer's target for zstd content that can resume: the compressed
// bytes go to their file first, so that a record can claim them, then to the
// decompressor.
class KeepThenDecompress final : public Sink {
public:
    explicit KeepThenDecompress(Plan& plan) : plan_(plan) {}

    [[nodiscard]] Result<void> write(std::string_view bytes) override {
        if (auto kept = plan_.compressed->write(bytes); !kept) {
            return kept;
        }
        return plan_.writer->sink().write(bytes);
    }
    [[nodiscard]] Result<void> finish() override { return plan_.writer->sink().finish(); }

private:
    Plan& plan_;
};

// Streams the bytes a plan still lacks into its writer. A URL's bytes are
// hashed and written on the pipeline's worker beside the transfer (with zstd
// content, the receiving side takes the digest and the worker keeps and
// decompresses); a local file's are hashed and written as they are read,
// since reading from the page cache is quick next to handing blocks over.
Result<void> stream_plan(const manifest::FileEntry& entry, const std::string& staging, const Source& source,
                         Plan& plan, Pipeline::Parts& parts, const ProgressObserver& progress) {
    bool misfit = false;
    if (progress) {
        progress(plan.offset, plan.total);
    }
    if (!source.location.is_url()) {
        return stream_chunks(
            source, plan.offset, plan.total,
            [&](std::string_view bytes) { return plan.writer->write(bytes); }, {}, misfit, progress);
    }
    // Declared first, so the writer has let go of its marks before the
    // recorder waits for the jobs they posted.
    Recorder recorder(entry, staging, plan, parts.writer, parts.syncer);
    KeepThenDecompress keep_then_decompress(plan);
    const WriterTurn turn(parts.writer, !plan.zstd        ? static_cast<Sink&>(*plan.writer)
                                        : plan.compressed ? keep_then_decompress
                                                          : plan.writer->sink());
    const auto write = [&](std::string_view bytes) -> Result<void> {
        if (plan.zstd) {
            if (auto hashed = plan.writer->hash(bytes); !hashed) {
                return hashed;
            }
        }
        if (auto written = parts.writer.write(bytes); !written) {
            return written;
        }
        return recorder.received(bytes.size());
    };
    const RangeHooks hooks{[&] { return recorder.settle(); },
                           [&](std::uint64_t offset) -> Result<void> {
                               recorder.range_done(offset);
                               return {};
                           }};
    auto streamed = stream_chunks(source, plan.offset, plan.total, write, hooks, misfit, progress);
    auto written = parts.writer.flush();
    auto settled = written ? recorder.settle() : Result<void>();
    auto finished = recorder.finish();
    if (streamed) {
        return !written ? written : !settled ? settled : finished;
    }
    if (plan.kept && (!written || !settled || !finished || misfit)) {
        // The bytes or the answer were refused (a write, flush or
        // decompression error, a range that does not fit): going on from
        // there would only fail the same way again.
        discard_resume(staging);
    }
    return streamed;
}

// Before anything is streamed: room for a staging file, or an image that
// fits its part (zstd output is bounded as it is written).
Result<void> check_fit(const Destination& dest, const Plan& plan) {
    if (!dest.is_part()) {
        return detail::ensure_room(dest.staging, plan.total - plan.offset);
    }
    if (!plan.zstd && plan.total > dest.tally->capacity) {
        return fail(fmt::format("the image of {} bytes is larger than the part ({} bytes)", plan.total,
                                dest.tally->capacity));
    }
    return {};
}

Result<void> download(const manifest::FileEntry& entry, const Destination& dest, const net::DeviceApi& api,
                      Pipeline::Parts& parts, const ProgressObserver& progress) {
    const std::string& staging = dest.staging;
    if (auto dir = ensure_parent_directory(staging); !dir) {
        return dir;
    }
    // Parsed once for every step below; a staging directory that cannot be
    // made is reported before a bad location.
    const auto location = url::parse_location(entry.download_location);
    Opened opened;
    auto plan = plan_download(entry, dest, location, api, parts, opened);
    if (!plan) {
        return std::unexpected(std::move(plan.error()));
    }
    if (auto fits = check_fit(dest, *plan); !fits) {
        return fits;
    }
    // There is a plan only for a location that parsed.
    const Source source{*location, api, opened.local ? &*opened.local : nullptr};
    if (auto streamed = stream_plan(entry, staging, source, *plan, parts, progress); !streamed) {
        return streamed;
    }
    auto received = plan->writer->finish_digest();
    if (!received) {
        return std::unexpected(std::move(received.error()));
    }
    if (*received == entry.hash) {
        return plan->writer->finish_sink();
    }
    QOR_DEBUG(kTarget, "{}: expected hash {}, got {}", terminal_safe(entry.name), entry.hash, *received);
    plan->writer.reset();
    // Bytes that fail the check are never resumed from.
    discard_resume(staging);
    if (dest.is_part()) {
        return fail("invalid file hash", Error(fmt::format("{}: the bytes received do not match its hash",
                                                           qor::quoted(entry.name))));
    }
    if (auto removed = detail::remove_file(staging); !removed) {
        return removed;
    }
    return fail("invalid file hash",
                Error(fmt::format("{}: the bytes received do not match its hash; staging file {} removed",
                                  qor::quoted(entry.name), qor::quoted(staging))));
}

// The staged size of an entry when it is known without asking a server:
// inline content and local sources (zstd ones at least as large).
std::optional<std::uint64_t> known_size(const manifest::FileEntry& entry) {
    const std::string_view location = entry.download_location;
    if (location.starts_with(kInlinePrefix)) {
        return (location.size() - kInlinePrefix.size()) / 4 * 3;
    }
    auto parsed = url::parse_location(location);
    struct stat st{};
    if (!parsed || parsed->is_url() || ::stat(parsed->value.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Result<void> flush_staged(const std::vector<manifest::FileEntry>& files) {
    platform::FlushSet flush;
    for (const manifest::FileEntry& entry : files) {
        flush.add_file(manifest::staging_path(entry));
    }
    return flush.flush();
}

Result<void> fetch_file(const manifest::FileEntry& entry, const net::DeviceApi& api, Pipeline& pipeline,
                        const ProgressObserver& progress) {
    const std::string staging = manifest::staging_path(entry);
    auto fetched = entry.download_location.starts_with(kInlinePrefix)
                       ? fetch_inline(entry, staging)
                       : download(entry, Destination{staging}, api, pipeline.parts(), progress);
    if (!fetched && !read_resume_record(staging)) {
        // Nothing will go on from these bytes: they only take space.
        discard_resume(staging);
        detail::remove_if_present(staging);
    }
    return fetched;
}

Result<void> check_room(const std::vector<manifest::FileEntry>& files) {
    std::vector<detail::Need> needs;
    for (const manifest::FileEntry& entry : files) {
        if (auto size = known_size(entry)) {
            needs.push_back({manifest::staging_path(entry), *size});
        }
    }
    return detail::ensure_room(needs);
}

Result<ImageWritten> fetch_image(const manifest::RootfsEntry& entry, const net::DeviceApi& api,
                                 Pipeline& pipeline, const ImageTarget& target,
                                 const ProgressObserver& progress) {
    manifest::FileEntry as_file;
    as_file.name = entry.name;
    as_file.install_location = target.record_base;
    as_file.download_location = entry.download_location;
    as_file.hash = entry.hash;
    PartTally tally;
    tally.capacity = target.capacity;
    const Destination dest{target.record_base, target.fd, &tally};
    auto fetched = download(as_file, dest, api, pipeline.parts(), progress);
    if (!fetched) {
        if (!read_resume_record(target.record_base)) {
            discard_resume(target.record_base);
        }
        return std::unexpected(std::move(fetched.error()));
    }
    ImageWritten written{tally.written, entry.hash};
    if (tally.digest) {
        auto digest = tally.digest->finish_hex();
        if (!digest) {
            return std::unexpected(std::move(digest.error()));
        }
        written.sha256 = std::move(*digest);
    }
    return written;
}

Result<void> fetch_file(const manifest::FileEntry& entry, const net::DeviceApi& api,
                        const ProgressObserver& progress) {
    Pipeline pipeline;
    return fetch_file(entry, api, pipeline, progress);
}

}  // namespace qor::downloader
