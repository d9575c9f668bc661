// What an install found at one entry's destination before it changed
// anything, and what it is about to put there: enough to tell the original
// from the new file wherever each of them is after a crash, a power cut or
// a remount, since both are known by content.
#pragma once

#include <string>

#include "core/error.hpp"
#include "manifest/manifest.hpp"
#include "platform/identity.hpp"

namespace qor::install {

struct EntryRecord {
    std::string destination;
    bool archive = false;
    // What was at the destination (Missing when nothing was).
    platform::Identity original;
    // SHA-256 of the staged file: the content the destination is to hold.
    std::string staged_sha256;

    [[nodiscard]] bool existed() const { return original.kind != platform::Identity::Kind::Missing; }
};

// Records `entry` as its destination is now. `staged_sha256` is what the
// staged file was checked to hold; when empty the staged file is hashed.
// Errors: the destination or the staged file cannot be read, each with
// its path.
[[nodiscard]] Result<EntryRecord> record_entry(const manifest::FileEntry& entry,
                                               std::string staged_sha256 = {});

}  // namespace qor::install
