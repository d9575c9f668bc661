/*
 * Writes the image to the part that is not running and proves it arrived. The steps depend on each
 * other: learn the running part, choose and check the other one, record the start in the store,
 * open the part, stream, flush, read back, compare hashes. A failure while preparing, opening or
 * flushing becomes FailInstall, one while downloading or reading back becomes FailDownload. The
 * resume record outlives a failed run and is dropped only once the hashes agree.
 */
#include "agent/write_image.hpp"

#include <fmt/format.h>

#include <string>

#include "bootloader/bootloader.hpp"
#include "core/log.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "downloader/resume.hpp"
#include "platform/fs.hpp"
#include "platform/partition.hpp"
#include "platform/terminal.hpp"

namespace qor::agent {
namespace {

constexpr const char* kTarget = "qor";

Error install_error(Error error) {
    return Error::with_status(UpdateStatus::FailInstall, std::move(error));
}

Error download_error(Error error) {
    return Error::with_status(UpdateStatus::FailDownload, std::move(error));
}

// The part to write: the one that does not run, and never the running one
// under another name nor the file system mounted at "/".
Result<platform::Part> target_part(const bootloader::BootloaderMode& mode, platform::Part running) {
    const platform::PartPaths& parts = mode.parts();
    const platform::Part target = platform::other(running);
    const std::string& path = parts.of(target);
    // The target must be identifiable before it may be written, so an error here ends the update.
    auto target_id = platform::identify_part(path);
    if (!target_id) {
        return std::unexpected(std::move(target_id.error()));
    }
    // An error for the running part is tolerated, because the mount check below still guards
    // against writing over the live root. Either test alone is enough to refuse.
    auto running_id = platform::identify_part(parts.of(running));
    if ((running_id && *running_id == *target_id) ||
        platform::is_mounted_root(path, "/proc/self/mountinfo")) {
        return fail(fmt::format("refusing to write the image to part {} ({}): it is the running part",
                                platform::letter(target), qor::quoted(path)));
    }
    return target;
}

Result<downloader::ImageWritten> stream_image(const Context& ctx, const manifest::RootfsEntry& entry,
                                              downloader::Pipeline& pipeline,
                                              const downloader::ImageTarget& target) {
    // Without a terminal no progress callback is passed, so a redirected log is not filled with
    // progress updates.
    if (!platform::stderr_is_terminal()) {
        return downloader::fetch_image(entry, ctx.device_api, pipeline, target);
    }
    progress::ProgressLine line(entry.name, platform::stderr_columns());
    return downloader::fetch_image(
        entry, ctx.device_api, pipeline, target,
        [&line](std::uint64_t done, std::uint64_t total) { line.update(done, total); });
}

}  // namespace

Result<void> write_image(const Context& ctx, const manifest::Manifest& manifest,
                         const manifest::RootfsEntry& entry, const bootloader::BootloaderMode& mode,
                         downloader::Pipeline& pipeline) {
    auto running = mode.prepare();
    if (!running) {
        return std::unexpected(install_error(std::move(running.error())));
    }
    auto target = target_part(mode, *running);
    if (!target) {
        return std::unexpected(install_error(std::move(target.error())));
    }
    const std::string& path = mode.parts().of(*target);
    // Recorded before the part is opened for writing, so the store knows which part is affected
    // even if the process dies halfway through.
    if (auto begun = ctx.store.begin_image(manifest, *target, *running); !begun) {
        return std::unexpected(install_error(std::move(begun.error())));
    }
    auto part = platform::open_part(path);
    if (!part) {
        return std::unexpected(install_error(std::move(part.error())));
    }
    QOR_INFO(kTarget, "writing the image to part {} ({}, {} bytes)", platform::letter(*target),
             qor::quoted(path), part->size);
    // The record base carries the part's letter, which keeps the two parts' resume records apart:
    // for letter b it is `image.b` in the persistent directory.
    const downloader::ImageTarget into{
        part->fd.get(), part->size,
        platform::join(ctx.config.persistent_directory, fmt::format("image.{}", platform::letter(*target)))};
    auto written = stream_image(ctx, entry, pipeline, into);
    if (!written) {
        return std::unexpected(download_error(std::move(written.error())));
    }
    // The flush comes before the read-back, so a write error the kernel has held back shows up
    // here and not after success was reported.
    if (auto flushed = platform::flush_part(part->fd.get()); !flushed) {
        return std::unexpected(install_error(
            Error(fmt::format("can't flush {} to disk", qor::quoted(path)), std::move(flushed.error()))));
    }
    // Hashes just the bytes written, not the whole part: with a 300 MB image on a 500 MB part, the
    // 200 MB behind it would change the sum.
    auto read_back = platform::hash_part(part->fd.get(), written->size);
    if (!read_back) {
        return std::unexpected(
            download_error(Error(fmt::format("can't read the image back from {}", qor::quoted(path)),
                                 std::move(read_back.error()))));
    }
    if (*read_back != written->sha256) {
        return std::unexpected(download_error(Error(
            fmt::format("the image read back from part {} ({}) does not match what was written: SHA-256 {}, "
                        "expected {}",
                        platform::letter(*target), qor::quoted(path), *read_back, written->sha256))));
    }
    QOR_INFO(kTarget, "image of {} bytes written to part {} and read back", written->size,
             platform::letter(*target));
    // Reached only after a match. The earlier returns leave the record in place for the next try.
    downloader::discard_resume(into.record_base);
    return {};
}

}  // namespace qor::agent
