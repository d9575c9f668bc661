// Installing one downloaded file entry in place, and undoing that.
//
// For an entry installed at P the staged file is "P.morvane.new" (written
// by the downloader) and the backup of the previous file "P.morvane.old".
// A plain entry is moved into place after the previous file is moved to the
// backup; an archive entry is unpacked into the directory P (no backup).
// The entry's own pre- and post-install commands run around that. The new
// file takes the permissions of the file it replaces before it is moved into
// place; no link at any of the three paths is ever followed.
#pragma once

#include <string>

#include "core/error.hpp"
#include "install/journal.hpp"
#include "manifest/manifest.hpp"
#include "platform/durable.hpp"

namespace qor::install {

struct InstallContext {
    // What the attempt found before it began; without one every backup is
    // made as if this were the first attempt.
    const InstallJournal* journal = nullptr;
    // Receives every file and directory the install changed.
    platform::FlushSet* flush = nullptr;
};

// Errors: a failed pre-install command carries FailPreInstall (nothing
// changed); a failed post-install command carries FailPostInstall (the entry
// is reverted first); a staged file that is missing or not a regular file,
// or a failed move into place, is "err install {staged} @ {destination}"
// with the cause (a missing staged file changes nothing; after a failed move
// the previous content stays at the backup path); other file-system and ZIP
// errors carry no status.
//
// With a journal: a backup that holds the recorded original is kept, a
// destination recorded as absent gets no backup, and an entry whose staged
// file is gone while the destination holds the entry's hash counts as
// installed.
[[nodiscard]] Result<void> install_file(const manifest::FileEntry& entry, const InstallContext& context = {});

// Moves the backup back over the destination (or deletes the destination
// when there was none) and removes the staged file. Never fails: problems
// are logged. With a journal, a backup that is not the recorded original is
// never moved back over a destination that still is.
void revert_file(const manifest::FileEntry& entry, const InstallJournal* journal = nullptr);

// True when an earlier attempt recorded in `journal` already put the entry
// in place: its recorded original sits in the backup, or it was recorded as
// absent and something is there now.
[[nodiscard]] bool placed_by_earlier_attempt(const manifest::FileEntry& entry, const InstallJournal& journal);

}  // namespace qor::install
