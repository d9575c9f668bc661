/*
 * Puts a staged file or archive in place around the entry's two commands and undoes it on request.
 * install_file samples the old permissions, lets install_plain or install_archive do the placing,
 * and reapplies those permissions last. No state is kept in memory between installing and
 * reverting: revert_file works from the paths alone and takes a missing backup as the sign that
 * there was no earlier file.
 */
#include "file/install.hpp"

#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "core/text.hpp"
#include "file/unzip.hpp"
#include "platform/fs.hpp"
#include "platform/permissions.hpp"
#include "platform/process.hpp"

namespace qor::file {
namespace {

constexpr std::string_view kTarget = "qor::file";

struct Paths {
    std::string destination;
    std::string staged;
    std::string backup;
};

Paths paths_of(const manifest::FileEntry& entry) {
    return {entry.install_location, staged_path(entry), backup_path(entry)};
}

Result<void> install_archive(const Paths& p, bool destination_existed) {
    if (!destination_existed) {
        if (auto made = platform::create_directories(p.destination); !made) {
            return made;
        }
    }
    if (auto unpacked = unzip_archive(p.staged, p.destination); !unpacked) {
        return unpacked;
    }
    // A plain install consumes the staged file by renaming it; unpacking leaves it behind, so it
    // is deleted here.
    if (::unlink(p.staged.c_str()) != 0) {
        return std::unexpected(platform::last_os_error());
    }
    return {};
}

Result<void> install_plain(const Paths& p) {
    QOR_INFO(kTarget, "keeping old version {} @ {}", qor::quoted(p.destination), qor::quoted(p.backup));
    if (::rename(p.destination.c_str(), p.backup.c_str()) != 0) {
        // ENOENT is the first install. Any other error stops here, with the staged file not yet
        // moved.
        if (errno != ENOENT) {
            return std::unexpected(platform::last_os_error());
        }
        QOR_INFO(kTarget, "file @ {} does not exist yet, nothing to backup", qor::quoted(p.backup));
    }
    QOR_INFO(kTarget, "installing {} @ {}", qor::quoted(p.staged), qor::quoted(p.destination));
    if (::rename(p.staged.c_str(), p.destination.c_str()) != 0) {
        // Captured before the message is built, since formatting may change errno.
        Error cause = platform::last_os_error();
        return fail(fmt::format("err install {} @ {}", qor::quoted(p.staged), qor::quoted(p.destination)),
                    std::move(cause));
    }
    return {};
}

}  // namespace

// A suffix keeps the name in the destination's own directory, so rename only has to change
// directory entries: /opt/a is staged as /opt/a.morvane.new.
std::string staged_path(const manifest::FileEntry& entry) {
    return entry.install_location + ".morvane.new";
}

std::string backup_path(const manifest::FileEntry& entry) {
    return entry.install_location + ".morvane.old";
}

Result<void> install_file(const manifest::FileEntry& entry) {
    const Paths p = paths_of(entry);

    if (auto pre = platform::run_script(entry.pre_install); !pre) {
        return std::unexpected(Error::with_status(UpdateStatus::FailPreInstall, std::move(pre.error())));
    }

    // Read after the pre-install command, which may change the destination, and before placing,
    // since afterwards the path names the new file.
    const Result<platform::Permissions> before = platform::read_permissions(p.destination);

    // For an archive, a successful permission read counts as the destination existing; otherwise
    // its directory is created first.
    auto placed = entry.is_archive() ? install_archive(p, before.has_value()) : install_plain(p);
    if (!placed) {
        return placed;
    }

    if (auto post = platform::run_script(entry.post_install); !post) {
        revert_file(entry);
        return std::unexpected(Error::with_status(UpdateStatus::FailPostInstall, std::move(post.error())));
    }

    if (before) {
        // Losing the old permissions is not worth failing an installed file over.
        static_cast<void>(platform::set_permissions(p.destination, *before));
    } else {
        QOR_WARN(kTarget, "failed to preserve initial permissions for {}\n{}", qor::quoted(p.destination),
                 before.error().message());
    }
    return {};
}

void revert_file(const manifest::FileEntry& entry) {
    const Paths p = paths_of(entry);
    QOR_INFO(kTarget, "reverting {} @ {}", qor::quoted(p.backup), qor::quoted(p.destination));
    if (::rename(p.backup.c_str(), p.destination.c_str()) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            QOR_INFO(kTarget, "file @ {} did not exist, will clear file {}", qor::quoted(p.backup),
                     qor::quoted(p.destination));
            ::unlink(p.destination.c_str());
        } else {
            QOR_ERROR(kTarget, "error while reverting {} - {}", qor::quoted(p.destination),
                      platform::os_error(err).message());
        }
    }
    ::unlink(p.staged.c_str());
}

}  // namespace qor::file
