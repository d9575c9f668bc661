#include "install/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "install/unzip.hpp"
#include "platform/fs.hpp"
#include "platform/permissions.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace qor::install {
namespace {

using platform::UniqueFd;

// The log target keeps the name this module had before it was called install.
constexpr std::string_view kTarget = "qor::file";

struct Paths {
    std::string destination;
    std::string staged;
    std::string backup;
};

Paths paths_of(const manifest::FileEntry& entry) {
    return {entry.install_location, manifest::staging_path(entry), manifest::backup_path(entry)};
}

const JournalEntry* recorded_for(const manifest::FileEntry& entry, const InstallJournal* journal) {
    return journal != nullptr ? journal->find(entry.install_location) : nullptr;
}

// The very file (inode) the journal recorded, not merely the same content.
bool holds(const std::string& path, std::uint64_t dev, std::uint64_t ino) {
    auto info = platform::inspect(path);
    return info && info->same_file(static_cast<dev_t>(dev), static_cast<ino_t>(ino));
}

bool holds(const std::string& path, const JournalEntry& recorded) {
    return holds(path, recorded.dev, recorded.ino);
}

UniqueFd open_regular(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st{};
    if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
        errno = EINVAL;
        fd.reset();
    }
    return fd;
}

bool holds_content(const std::string& path, const std::string& hash) {
    UniqueFd fd = open_regular(path);
    auto digest = Sha256::create();
    if (!fd.valid() || !digest) {
        return false;
    }
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 || !digest->update({buf, static_cast<std::size_t>(n)})) {
            return false;
        }
        if (n == 0) {
            break;
        }
    }
    auto hex = digest->finish_hex();
    return hex && *hex == hash;
}

Error install_error(const Paths& p, Error cause) {
    return Error(fmt::format("err install {} @ {}", qor::quoted(p.staged), qor::quoted(p.destination)),
                 std::move(cause));
}

// The staged file, opened without following a link, as a regular file.
Result<UniqueFd> open_staged(const Paths& p) {
    UniqueFd fd = open_regular(p.staged);
    if (!fd.valid()) {
        const int err = errno;
        return std::unexpected(
            install_error(p, err == EINVAL ? Error("not a regular file") : platform::os_error(err)));
    }
    return fd;
}

void add_file(platform::FlushSet* flush, const std::string& path) {
    if (flush != nullptr) {
        flush->add_file(path);
    }
}

enum class Backup {
    Make,  // move the destination to the backup, as on a first attempt
    Kept,  // the backup already holds the recorded original
    None,  // there was nothing before the attempt began
};

Backup backup_plan(const Paths& p, const JournalEntry* recorded) {
    if (recorded == nullptr) {
        return Backup::Make;
    }
    if (!recorded->existed) {
        return Backup::None;
    }
    return holds(p.backup, *recorded) ? Backup::Kept : Backup::Make;
}

// Permissions of the file the new one replaces: the original, wherever it is.
platform::Permissions permissions_for(Backup plan, const Paths& p, const Result<platform::PathInfo>& before) {
    if (plan == Backup::Kept) {
        if (auto original = platform::inspect(p.backup)) {
            return platform::permissions_to_keep(*original);
        }
    }
    if (plan == Backup::Make && before) {
        return platform::permissions_to_keep(*before);
    }
    return platform::Permissions{static_cast<unsigned>(platform::default_file_mode())};
}

Result<void> make_backup(Backup plan, const Paths& p) {
    if (plan == Backup::Kept) {
        QOR_INFO(kTarget, "{} already holds the previous version of {}", qor::quoted(p.backup),
                 qor::quoted(p.destination));
        return {};
    }
    QOR_INFO(kTarget, "keeping old version {} @ {}", qor::quoted(p.destination), qor::quoted(p.backup));
    if (plan == Backup::Make) {
        if (::rename(p.destination.c_str(), p.backup.c_str()) == 0) {
            return {};
        }
        if (errno != ENOENT) {
            return std::unexpected(platform::last_os_error());
        }
    }
    QOR_INFO(kTarget, "file @ {} does not exist yet, nothing to backup", qor::quoted(p.backup));
    return {};
}

Result<void> install_plain(const manifest::FileEntry& entry, const Paths& p,
                           const Result<platform::PathInfo>& before, const InstallContext& context) {
    const JournalEntry* recorded = recorded_for(entry, context.journal);
    // A compressed download's hash covers bytes the destination never holds;
    // the staged file recorded by the first attempt identifies it then.
    const bool staged_moved_in = recorded != nullptr && recorded->staged &&
                                 holds(p.destination, recorded->staged_dev, recorded->staged_ino);
    if (!platform::exists(p.staged) && (staged_moved_in || holds_content(p.destination, entry.hash))) {
        QOR_INFO(kTarget, "{} already holds the new version", qor::quoted(p.destination));
        add_file(context.flush, p.destination);
        return {};
    }
    // Nothing is moved aside unless the new file is there to take its place.
    auto staged = open_staged(p);
    if (!staged) {
        return std::unexpected(std::move(staged.error()));
    }
    const Backup plan = backup_plan(p, recorded);
    // Set before the file appears under the destination's name, so the
    // entry's post-install command already finds the final permissions.
    static_cast<void>(platform::set_permissions(staged->get(), permissions_for(plan, p, before)));
    staged->reset();

    if (auto backed_up = make_backup(plan, p); !backed_up) {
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
        if (auto made = platform::create_directories(p.destination); !made) {
            return made;
        }
        if (context.flush != nullptr) {
            context.flush->add_directory(platform::parent_directory(p.destination));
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
        static_cast<void>(platform::set_directory_permissions(p.destination, {before->mode}));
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
        entry.is_archive() ? install_archive(p, before, context) : install_plain(entry, p, before, context);
    if (!placed) {
        return placed;
    }

    if (auto post = platform::run_script(entry.post_install); !post) {
        revert_file(entry, context.journal);
        return std::unexpected(Error::with_status(UpdateStatus::FailPostInstall, std::move(post.error())));
    }

    if (!before) {
        QOR_WARN(kTarget, "failed to preserve initial permissions for {}\n{}", qor::quoted(p.destination),
                 before.error().message());
    }
    return {};
}

void revert_file(const manifest::FileEntry& entry, const InstallJournal* journal) {
    const Paths p = paths_of(entry);
    QOR_INFO(kTarget, "reverting {} @ {}", qor::quoted(p.backup), qor::quoted(p.destination));
    const JournalEntry* recorded = recorded_for(entry, journal);
    // The original never left the destination: a backup there is stale.
    const bool original_in_place = recorded != nullptr && recorded->existed && !holds(p.backup, *recorded) &&
                                   holds(p.destination, *recorded);
    const bool was_absent = recorded != nullptr && !recorded->existed;
    if (original_in_place) {
        ::unlink(p.staged.c_str());
        return;
    }
    if (was_absent || ::rename(p.backup.c_str(), p.destination.c_str()) != 0) {
        const int err = was_absent ? ENOENT : errno;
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

bool placed_by_earlier_attempt(const manifest::FileEntry& entry, const InstallJournal& journal) {
    const JournalEntry* recorded = journal.find(entry.install_location);
    if (recorded == nullptr) {
        return false;
    }
    return recorded->existed ? holds(manifest::backup_path(entry), *recorded)
                             : platform::exists(entry.install_location);
}

}  // namespace qor::install
