// The resume record left beside a staging file, read the way a download
// reads it before going on: whatever it holds, it is a record that is
// consistent or no record at all, and a record read back is what was written.
#include "downloader/resume.hpp"
#include "fuzz_common.hpp"

namespace {

std::string* g_staging = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qor::fuzz::quiet();
    g_staging = new std::string(qor::fuzz::scratch_directory("resume_record") + "/app.bin.morvane.new");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qor::fuzz::write_scratch_file(qor::downloader::resume_record_path(*g_staging),
                                  qor::fuzz::text(data, size));
    const auto record = qor::downloader::read_resume_record(*g_staging);
    if (!record) {
        return 0;
    }
    QOR_FUZZ_CHECK(record->offset <= record->size);
    QOR_FUZZ_CHECK(qor::downloader::write_resume_record(*g_staging, *record).has_value());
    const auto again = qor::downloader::read_resume_record(*g_staging);
    QOR_FUZZ_CHECK(again.has_value());
    QOR_FUZZ_CHECK(again->hash == record->hash && again->download_location == record->download_location &&
                   again->size == record->size && again->offset == record->offset &&
                   again->prefix_hash == record->prefix_hash && again->zstd == record->zstd);
    return 0;
}
