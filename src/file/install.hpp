// Installing one downloaded file entry in place, and undoing that.
//
// For an entry installed at P the staged file is "P.morvane.new" (written
// by the downloader) and the backup of the previous file "P.morvane.old".
// A plain entry is moved into place after the previous file is moved to the
// backup; an archive entry is unpacked into the directory P (no backup).
// The entry's own pre- and post-install commands run around that.
#pragma once

#include <string>

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::file {

[[nodiscard]] std::string staged_path(const manifest::FileEntry& entry);
[[nodiscard]] std::string backup_path(const manifest::FileEntry& entry);

// Errors: a failed pre-install command carries FailPreInstall (nothing
// changed); a failed post-install command carries FailPostInstall (the entry
// is reverted first); a failed move into place is "err install {staged} @
// {destination}" with the rename error as cause (the previous content stays
// at the backup path); other file-system and ZIP errors carry no status.
[[nodiscard]] Result<void> install_file(const manifest::FileEntry& entry);

// Moves the backup back over the destination (or deletes the destination
// when there was none) and removes the staged file. Never fails: problems
// are logged.
void revert_file(const manifest::FileEntry& entry);

}  // namespace qor::file
