// Unpacking a ZIP archive below a directory. Stored, deflate and bzip2
// entries are read; other methods fail with "Compression method not
// supported", encrypted entries with "Password required to decrypt file",
// a CRC-32 mismatch with "Invalid checksum". Nothing is ever written outside
// the destination: entry names are reduced to plain components, archive
// permissions are not applied, a symbolic-link entry becomes a regular file
// holding the link text, and no existing symbolic link below the
// destination is followed: a file entry replaces whatever name is there
// with a new regular file (keeping the mode of a regular file it replaces),
// and an entry below a link to a directory fails, as does a destination that
// is itself a link (a link further up its path is followed).
// Bounds: a member path of more than 256 directories fails; an archive that
// unpacks to more than 256 times its own size stops, and what it created is
// removed, as when the file system runs out of space. The archive is opened
// without following a link or waiting on a FIFO, and must be a regular file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/durable.hpp"

namespace qor::install {

// Unpacks every entry of the archive at `archive_path`, in archive order,
// below the existing directory `destination`. Entries unpacked before a
// failure stay in place. Every file written and every directory on the way
// to one goes into `flush` when it is given.
[[nodiscard]] Result<void> unzip_archive(const std::string& archive_path, const std::string& destination,
                                         platform::FlushSet* flush = nullptr);

// The plain name components a stored entry name is reduced to: cut at the
// first NUL, split at "/" and "\", a leading drive prefix ("C:") removed,
// empty, "." and ".." components dropped.
[[nodiscard]] std::vector<std::string> safe_components(std::string_view stored_name);

}  // namespace qor::install
