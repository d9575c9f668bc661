// Installing one downloaded file entry in place, and undoing that.
//
// For an entry installed at P the staged file is "P.morvane.new" (written
// by the downloader) and the backup of the previous file "P.morvane.old".
// A plain entry is moved into place after the previous file is moved to the
// backup; an archive entry is unpacked into the directory P (no backup).
// The entry's own pre- and post-install commands run around that. The new
// file takes the permissions of the file it replaces before it is moved into
// place; no link at any of the three paths is ever followed. It keeps the
// owner and group of the file it replaces too; where they cannot be given
// to it, it gets no set-user-ID or set-group-ID bit.
#pragma once

#include <string>

#include "core/error.hpp"
#include "install/entry_record.hpp"
#include "manifest/manifest.hpp"
#include "platform/durable.hpp"

namespace qor::install {

struct InstallContext {
    // What the transaction recorded for this entry before it began; the
    // revert after a failed post-install command goes by it.
    const EntryRecord* record = nullptr;
    // Receives every file and directory the install changed.
    platform::FlushSet* flush = nullptr;
};

// Errors: a failed pre-install command carries FailPreInstall (nothing
// changed); a failed post-install command carries FailPostInstall (the entry
// is reverted first); a staged file that is missing or not a regular file,
// a destination that is a directory, or a failed move into place, is
// "err install {staged} @ {destination}" with the cause (nothing moved in
// the first two cases; after a failed move the previous content stays at
// the backup path); other file-system and ZIP errors carry no status.
[[nodiscard]] Result<void> install_file(const manifest::FileEntry& entry, const InstallContext& context = {});

enum class RevertMode {
    // The release is given up: its staged file goes too.
    Discard,
    // The release will be installed again: new content already in place
    // goes back to the staged file instead of being lost.
    KeepNew,
};

// Brings back what was at the destination before the install and removes
// the staged file (Discard). Never fails: problems are logged.
// With the entry's record the revert can be repeated after a crash at any
// point of it and only ever moves the recorded original back: a destination
// that still holds it is left alone, a stale backup is never restored, and a
// destination that held nothing is cleared. The renames are added to `flush`.
void revert_file(const manifest::FileEntry& entry, const EntryRecord* record = nullptr,
                 RevertMode mode = RevertMode::Discard, platform::FlushSet* flush = nullptr);

// True when the destination still holds (or again holds) what the record
// found there before the install, or nothing when it found nothing.
[[nodiscard]] bool is_whole(const manifest::FileEntry& entry, const EntryRecord& record);

}  // namespace qor::install
