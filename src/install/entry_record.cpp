/*
 * Builds the record of one entry by identifying the destination and settling the staged file's
 * hash. It only reads the two paths, so it has to run before the install moves anything, and the
 * first failure returns no record.
 */
#include "install/entry_record.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace qor::install {

Result<EntryRecord> record_entry(const manifest::FileEntry& entry, std::string staged_sha256) {
    EntryRecord record;
    record.destination = entry.install_location;
    record.archive = entry.is_archive();
    if (!record.archive) {
        // Archives are unpacked over what is there: nothing is kept to go back to.
        auto original = platform::identify(entry.install_location);
        if (!original) {
            return fail(fmt::format("can't read {}", qor::quoted(entry.install_location)),
                        std::move(original.error()));
        }
        record.original = std::move(*original);
    }
    // A caller that already knows the hash saves a second read of the staged file, which is then
    // not opened here.
    if (staged_sha256.empty()) {
        const std::string staged = manifest::staging_path(entry);
        auto hash = platform::sha256_of_file(staged);
        if (!hash) {
            return fail(fmt::format("can't read {}", qor::quoted(staged)), std::move(hash.error()));
        }
        staged_sha256 = std::move(*hash);
    }
    record.staged_sha256 = std::move(staged_sha256);
    return record;
}

}  // namespace qor::install
