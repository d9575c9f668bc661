#include "install/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "core/text.hpp"
#include "install/unzip.hpp"
#include "platform/fs.hpp"
#include "platform/identity.hpp"
#include "platform/permissions.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace qor::install {
namespace {

using platform::UniqueFd;

// Placing files is the "file" concern of the logs, whatever the module is called.
constexpr std::string_view kTarget = "qor::file";

struct Paths {
    std::string destination;
    std::string staged;
    std::string backup;
};

Paths paths_of(const manifest::FileEntry& entry) {
    return {entry.install_location, manifest::staging_path(entry), manifest::backup_path(entry)};
}

Error install_error(const Paths& p, Error cause) {
    return Error(fmt::format("err install {} @ {}", qor::quoted(p.staged), qor::quoted(p.destination)),
                 std::move(cause));
}

// The staged file, opened without following a link, as a regular file.
Result<UniqueFd> open_staged(const Paths& p) {
    auto fd = platform::open_regular_file(p.staged);
    if (!fd) {
        return std::unexpected(install_error(p, std::move(fd.error())));
    }
    return fd;
}

void add_file(platform::FlushSet* flush, const std::string& path) {
    if (flush != nullptr) {
        flush->add_file(path);
    }
}

// Owner, group and mode of the file the new one replaces; a new file keeps
// the default mode and the agent's owner.
platform::Permissions permissions_for(const Result<platform::PathInfo>& before) {
    if (before) {
        return platform::permissions_to_keep(*before);
    }
    return platform::Permissions{static_cast<unsigned>(platform::default_file_mode()), std::nullopt,
                                 std::nullopt};
}

void keep_permissions(int staged, const Paths& p, const Result<platform::PathInfo>& before) {
    if (auto kept = platform::set_permissions(staged, permissions_for(before)); !kept) {
        QOR_WARN(kTarget, "{} does not keep the owner of the file it replaces, nor any set-ID bit: {}",
                 qor::quoted(p.destination), kept.error().message());
    }
}

Result<void> make_backup(const Paths& p) {
    QOR_INFO(kTarget, "keeping old version {} @ {}", qor::quoted(p.destination), qor::quoted(p.backup));
    if (::rename(p.destination.c_str(), p.backup.c_str()) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return std::unexpected(platform::last_os_error());
    }
    QOR_INFO(kTarget, "file @ {} does not exist yet, nothing to backup", qor::quoted(p.backup));
    return {};
}

Result<void> install_plain(const Paths& p, const Result<platform::PathInfo>& before,
                           const InstallContext& context) {
    // Moving a directory aside would take everything below it along.
    if (before && before->is_directory) {
        return std::unexpected(install_error(p, Error("the destination is a directory")));
    }
    // Nothing is moved aside unless the new file is there to take its place.
    auto staged = open_staged(p);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    // Set before the file appears under the destination's name, so the
    // entry's post-install command already finds the final permissions.
    keep_permissions(staged->get(), p, before);
    staged->reset();

    if (auto backed_up = make_backup(p); !backed_up) {
        return backed_up;
    }
    QOR_INFO(kTarget, "installing {} @ {}", qor::quoted(p.staged), qor::quoted(p.destination));
    if (::rename(p.staged.c_str(), p.destination.c_str()) != 0) {
        return std::unexpected(install_error(p, platform::last_os_error()));
    }
    add_file(context.flush, p.destination);
    return {};
}

Result<void> install_archive(const Paths& p, const Result<platform::PathInfo>& before,
                             const InstallContext& context) {
    if (!before) {
        auto made = platform::create_directories(p.destination);
        if (!made) {
            return std::unexpected(std::move(made.error()));
        }
        if (context.flush != nullptr) {
            context.flush->add_created(*made);
        }
    }
    if (auto unpacked = unzip_archive(p.staged, p.destination, context.flush); !unpacked) {
        return unpacked;
    }
    if (::unlink(p.staged.c_str()) != 0) {
        return std::unexpected(platform::last_os_error());
    }
    if (before && before->is_directory) {
        // Losing the old permissions is not worth failing an installed file over.
        if (auto kept = platform::set_directory_permissions(p.destination,
                                                            {before->mode, std::nullopt, std::nullopt});
            !kept) {
            QOR_WARN(kTarget, "failed to preserve initial permissions for {}\n{}", qor::quoted(p.destination),
                     kept.error().message());
        }
    }
    return {};
}

}  // namespace

Result<void> install_file(const manifest::FileEntry& entry, const InstallContext& context) {
    const Paths p = paths_of(entry);

    if (auto pre = platform::run_script(entry.pre_install); !pre) {
        return std::unexpected(Error::with_status(UpdateStatus::FailPreInstall, std::move(pre.error())));
    }

    const Result<platform::PathInfo> before = platform::inspect(p.destination);

    auto placed =
        entry.is_archive() ? install_archive(p, before, context) : install_plain(p, before, context);
    if (!placed) {
        return placed;
    }

    if (auto post = platform::run_script(entry.post_install); !post) {
        revert_file(entry, context.record, RevertMode::Discard, context.flush);
        return std::unexpected(Error::with_status(UpdateStatus::FailPostInstall, std::move(post.error())));
    }

    if (!before) {
        QOR_WARN(kTarget, "failed to preserve initial permissions for {}\n{}", qor::quoted(p.destination),
                 before.error().message());
    }
    return {};
}

namespace {

// The revert as it goes without a record: the backup back over the
// destination, or the destination cleared when there is no backup.
void revert_unrecorded(const Paths& p, platform::FlushSet* flush) {
    if (::rename(p.backup.c_str(), p.destination.c_str()) == 0) {
        add_file(flush, p.destination);
        return;
    }
    if (errno == ENOENT) {
        QOR_INFO(kTarget, "file @ {} did not exist, will clear file {}", qor::quoted(p.backup),
                 qor::quoted(p.destination));
        ::unlink(p.destination.c_str());
        add_file(flush, p.destination);
        return;
    }
    QOR_ERROR(kTarget, "error while reverting {} - {}", qor::quoted(p.destination),
              platform::last_os_error().message());
}

bool holds_new(const platform::Identity& found, const EntryRecord& record) {
    return found.kind == platform::Identity::Kind::Regular && found.sha256 == record.staged_sha256;
}

// New content in place goes back to the staged file, unless that is there.
bool keep_new(const Paths& p) {
    return !platform::exists(p.staged) && ::rename(p.destination.c_str(), p.staged.c_str()) == 0;
}

// Where the install got to with this entry: the destination moved aside
// (gone, or the new content in its place) or not. A destination that holds
// anything else was never moved: what an entry's command changed there
// since the record was made is what was there before the install.
bool moved_aside(const platform::Identity& found, const EntryRecord& record) {
    if (record.existed() && found == record.original) {
        return false;
    }
    return found.kind == platform::Identity::Kind::Missing || holds_new(found, record);
}

void revert_recorded(const Paths& p, const EntryRecord& record, RevertMode mode, platform::FlushSet* flush) {
    auto found = platform::identify(p.destination);
    if (!found) {
        QOR_ERROR(kTarget, "error while reverting {} - {}", qor::quoted(p.destination),
                  found.error().message());
        return;
    }
    // Flushed even when there is nothing left to do: a revert cut short may
    // have done the renames without flushing them.
    add_file(flush, p.destination);
    if (!record.existed()) {
        const bool moved_back = mode == RevertMode::KeepNew && holds_new(*found, record) && keep_new(p);
        if (!moved_back && found->kind != platform::Identity::Kind::Missing) {
            QOR_INFO(kTarget, "file @ {} did not exist, will clear file {}", qor::quoted(p.backup),
                     qor::quoted(p.destination));
            ::unlink(p.destination.c_str());
        }
        return;
    }
    if (!moved_aside(*found, record)) {
        return;  // the original never left, or is back already
    }
    auto backup = platform::identify(p.backup);
    if (!backup || backup->kind == platform::Identity::Kind::Missing) {
        QOR_ERROR(kTarget, "error while reverting {} - {} is gone", qor::quoted(p.destination),
                  qor::quoted(p.backup));
        return;
    }
    if (*backup != record.original) {
        QOR_INFO(kTarget, "{} changed after the install began; it is what this install moved aside",
                 qor::quoted(p.backup));
    }
    if (mode == RevertMode::KeepNew && holds_new(*found, record)) {
        keep_new(p);
    }
    if (::rename(p.backup.c_str(), p.destination.c_str()) != 0) {
        QOR_ERROR(kTarget, "error while reverting {} - {}", qor::quoted(p.destination),
                  platform::last_os_error().message());
    }
}

}  // namespace

void revert_file(const manifest::FileEntry& entry, const EntryRecord* record, RevertMode mode,
                 platform::FlushSet* flush) {
    const Paths p = paths_of(entry);
    QOR_INFO(kTarget, "reverting {} @ {}", qor::quoted(p.backup), qor::quoted(p.destination));
    if (record != nullptr && !record->archive) {
        revert_recorded(p, *record, mode, flush);
    } else {
        revert_unrecorded(p, flush);
    }
    if (mode == RevertMode::Discard) {
        ::unlink(p.staged.c_str());
    }
}

bool is_whole(const manifest::FileEntry& entry, const EntryRecord& record) {
    if (record.archive) {
        return true;  // unpacked over what was there: nothing to go back to
    }
    auto found = platform::identify(entry.install_location);
    if (!found) {
        return false;
    }
    if (!record.existed()) {
        return !holds_new(*found, record);
    }
    return !moved_aside(*found, record);
}

}  // namespace qor::install
