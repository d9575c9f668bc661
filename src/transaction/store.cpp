#include "transaction/store.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "backend/backend.hpp"
#include "config/persist.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "manifest/history.hpp"
#include "manifest/read.hpp"
#include "platform/durable.hpp"
#include "platform/fs.hpp"
#include "platform/identity.hpp"

namespace qor::transaction {
namespace {

constexpr const char* kTarget = "qor";
constexpr const char* kManifestTarget = "qor::manifest";

// The record holds one manifest as a JSON string (escaping at most doubles
// it) and a line per changed file, itself named in that manifest.
constexpr std::size_t kMaxRecordSize = 4 * manifest::kMaxManifestFile;

Error unsaved(UpdateStatus status, Error cause) {
    return Error(fmt::format("can't save status {}", to_string(status)), std::move(cause));
}

// The manifest files a status writes: the release's own file, and for a
// release that passed from a pending state in manifest.tentative a copy there
// too, so a finished deferred install or post-reboot command is not found
// pending again.
// The copy a pending status also leaves in manifest.tentative, if any.
Result<std::optional<std::string>> tentative_copy(const config::Config& config,
                                                  const std::string& manifest_text,
                                                  const PendingStatus& pending) {
    if (!pending.also_tentative) {
        return std::nullopt;
    }
    auto info = manifest::parse_manifest(manifest_text);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    info->path = config::manifest_tentative_path(config);
    return manifest::serialize_manifest(*info);
}

// A copy of `record` with `manifest` as its text, without a copy of the old
// text (most of a large release).
TransactionRecord with_manifest(TransactionRecord& record, std::string manifest) {
    std::string old = std::move(record.manifest);
    TransactionRecord copy = record;
    record.manifest = std::move(old);
    copy.manifest = std::move(manifest);
    return copy;
}

// Where the record goes once `status` is saved; Open ends the transaction.
Phase phase_after(UpdateStatus status, const TransactionRecord& record) {
    if (status == UpdateStatus::PendingRestart) {
        return Phase::Staged;
    }
    if (status == UpdateStatus::PendingReboot) {
        return Phase::AwaitingReboot;
    }
    if (record.phase == Phase::Reverting && record.failure == status) {
        if (!record.reverted) {
            return Phase::Reverting;
        }
        if (record.part_switch && record.part_switch->returning) {
            return Phase::Returning;
        }
    }
    return Phase::Open;
}

// The files are back; the device is to be pointed at its previous part and
// restarted, in this boot.
TransactionRecord returning(TransactionRecord record) {
    record.phase = Phase::Returning;
    if (record.part_switch) {
        record.part_switch->boot_id = platform::boot_id();
    }
    return record;
}

// A removal reaches the disk before the caller goes on: a record that came
// back after a power cut would do its last step a second time.
Result<void> remove_durably(const std::string& path) {
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) {
            return {};
        }
        return std::unexpected(platform::last_os_error());
    }
    platform::FlushSet flush;
    flush.add_directory(platform::parent_directory(path));
    return flush.flush();
}

// `record` entering `phase`, its failure (if any) neither recorded nor reverted yet.
TransactionRecord entering(TransactionRecord record, Phase phase, std::optional<UpdateStatus> failure) {
    record.phase = phase;
    record.failure = failure;
    record.failure_recorded = false;
    record.reverted = false;
    return record;
}

Result<manifest::ManifestInfo> release_of(const TransactionRecord& record) {
    return manifest::parse_manifest(record.manifest);
}

std::string describe(const TransactionRecord& record) {
    auto info = release_of(record);
    return info ? fmt::format("{} (version {})", info->id, info->version) : std::string("?");
}

// An atomic save cut short leaves its temporary file, which may hold the
// device token; nothing else would ever remove it. Only the agent that holds
// the directory's lock may: another one's saves may be under way.
void remove_interrupted_saves(const std::string& persistent_directory) {
    static constexpr std::string_view kOwnFiles[] = {config::kStateFileName, config::kCurrentManifestName,
                                                     config::kTentativeManifestName, kRecordName,
                                                     manifest::kHistoryFile};
    platform::remove_temp_files(persistent_directory, kOwnFiles);
}

}  // namespace

Result<platform::DirectoryLock> lock_persistent_directory(const config::Config& config) {
    if (auto created = config::create_persistent_directory(config); !created) {
        return std::unexpected(std::move(created.error()));
    }
    auto lock = platform::DirectoryLock::acquire(config.persistent_directory, std::string(kLockName));
    if (lock) {
        remove_interrupted_saves(config.persistent_directory);
    }
    return lock;
}

ReleaseStore::ReleaseStore(const config::Config& config, backend::Reporter& reporter,
                           platform::DirectoryLock lock)
    : config_(config),
      reporter_(reporter),
      lock_(std::move(lock)),
      record_path_(platform::join(config.persistent_directory, std::string(kRecordName))) {}

Result<void> ReleaseStore::save(const TransactionRecord& record) const {
    const auto produce = [&record](const platform::ByteSink& sink) { return write_record(record, sink); };
    if (auto saved = platform::write_file_atomic(record_path_, produce, 0600); !saved) {
        return fail(fmt::format("can't write {}", qor::quoted(record_path_)), std::move(saved.error()));
    }
    return {};
}

Result<void> ReleaseStore::adopt(TransactionRecord next) {
    if (auto saved = save(next); !saved) {
        return saved;
    }
    record_ = std::move(next);
    return {};
}

void ReleaseStore::save_or_log(const TransactionRecord& record) const {
    // The record on disk still describes an earlier step; redoing that step
    // at the next start leads to the same place.
    if (auto saved = save(record); !saved) {
        QOR_ERROR(kTarget, "{}", saved.error().report());
    }
}

Result<void> ReleaseStore::end() {
    record_.reset();
    if (auto removed = remove_durably(record_path_); !removed) {
        return fail(fmt::format("can't remove {}", qor::quoted(record_path_)), std::move(removed.error()));
    }
    return {};
}

void ReleaseStore::end_or_log() {
    // A record left behind is found by the next start, which ends it the same way.
    if (auto ended = end(); !ended) {
        QOR_ERROR(kTarget, "{}", ended.error().report());
    }
}

void ReleaseStore::report(UpdateStatus status, const Error* failure) {
    QOR_ERROR(backend::kTarget, "setting update status to {}", to_string(status));
    manifest::record_history(config_, status, nullptr, failure);
    report_for(status, nullptr);
}

const std::optional<ReleaseStore::Installed>& ReleaseStore::installed() const {
    if (!installed_) {
        installed_.emplace();
        if (auto current = manifest::load_manifest_file(config_, manifest::ManifestFile::Current)) {
            installed_->emplace(Installed{current->info().version, current->info().id});
            manifest::write_back(*current);
        }
    }
    return *installed_;
}

std::optional<config::QueuedRequest> ReleaseStore::event_request(UpdateStatus status,
                                                                 const manifest::ManifestInfo* info) const {
    backend::EventVersions versions;
    // Asked for after the status is saved, so a Pass report names the new release as installed.
    if (const auto& current = installed()) {
        versions.original_version = current->version;
        versions.original_id = current->id;
    }
    if (info != nullptr) {
        versions.update_version = info->version;
        versions.update_id = info->id;
    }
    const auto event = backend::event_name(status);
    if (!event) {
        return std::nullopt;
    }
    return config::QueuedRequest{"update_events", backend::update_event_body(*event, versions)};
}

void ReleaseStore::report_for(UpdateStatus status, const manifest::ManifestInfo* info) {
    if (auto request = event_request(status, info)) {
        if (auto sent = reporter_.report(*request); !sent) {
            QOR_DEBUG(kTarget, "the report stays queued for a resend");
        }
    }
}

Result<void> ReleaseStore::record(UpdateStatus status, manifest::Manifest& manifest, const Error* failure) {
    QOR_ERROR(backend::kTarget, "setting update status to {}", to_string(status));
    // A status whose save was cut short comes first, never overwritten.
    if (record_ && record_->pending) {
        if (auto finished = complete_pending(true); !finished) {
            return std::unexpected(unsaved(status, std::move(finished.error())));
        }
    }
    // A deferred install or a confirmed restart: left there as pending, it
    // would be installed or confirmed again.
    const std::optional<UpdateStatus> before = manifest.info().status;
    const bool from_tentative =
        before == UpdateStatus::PendingRestart || before == UpdateStatus::PendingReboot;
    manifest::set_status(config_, status, manifest);
    const std::optional<std::string> path = manifest.info().path;
    if (!path) {
        // A release that never started has no file: only the report.
        manifest::record_history(config_, status, &manifest.info(), failure);
        report_for(status, &manifest.info());
        return {};
    }
    auto text = manifest::serialize_manifest(manifest.info());
    if (!text) {
        return std::unexpected(unsaved(status, std::move(text.error())));
    }
    TransactionRecord next = record_ ? with_manifest(*record_, std::move(*text)) : TransactionRecord{};
    if (!record_) {
        next.manifest = std::move(*text);
    }
    next.pending = PendingStatus{status, *path, status == UpdateStatus::Pass && from_tentative};
    if (auto saved = save(next); !saved) {
        QOR_ERROR(kManifestTarget, "cant write manifest state on disk {}", saved.error().message());
        return std::unexpected(unsaved(status, std::move(saved.error())));
    }
    record_ = std::move(next);
    return complete_pending(false, failure, &manifest.info());
}

Result<void> ReleaseStore::complete_pending(bool recovering, const Error* failure,
                                            const manifest::ManifestInfo* saved) {
    if (!record_ || !record_->pending) {
        return {};
    }
    const PendingStatus pending = *record_->pending;
    auto copy = tentative_copy(config_, record_->manifest, pending);
    if (!copy) {
        return std::unexpected(unsaved(pending.status, std::move(copy.error())));
    }
    const std::optional<std::string>& tentative = *copy;
    const std::pair<std::string, const std::string*> writes[] = {
        {pending.path, &record_->manifest},
        {config::manifest_tentative_path(config_), tentative ? &*tentative : nullptr},
    };
    for (const auto& [path, bytes] : writes) {
        if (bytes == nullptr) {
            continue;
        }
        if (auto written = platform::write_file_if_changed(path, *bytes, 0644); !written) {
            QOR_ERROR(kManifestTarget, "cant write manifest state on disk {}", written.error().report());
            return std::unexpected(
                unsaved(pending.status,
                        Error(fmt::format("can't write {}", qor::quoted(path)), std::move(written.error()))));
        }
    }
    manifest::ManifestInfo read;
    if (saved == nullptr) {
        auto info = release_of(*record_);
        if (!info) {
            return std::unexpected(unsaved(pending.status, std::move(info.error())));
        }
        read = std::move(*info);
    }
    const manifest::ManifestInfo* info = saved != nullptr ? saved : &read;
    if (pending.path == config::manifest_current_path(config_)) {
        installed_.emplace(Installed{info->version, info->id});
    }
    manifest::record_history(config_, pending.status, info, failure);
    const std::optional<config::QueuedRequest> request = event_request(pending.status, info);
    std::optional<std::uint64_t> held;
    // A report queued before the cut is not queued twice.
    if (request && !(recovering && reporter_.is_queued(*request))) {
        auto kept = reporter_.hold(*request);
        if (!kept) {
            return std::unexpected(
                unsaved(pending.status, Error("can't keep its report", std::move(kept.error()))));
        }
        held = *kept;
    }
    // The record in memory is replaced by this one either way.
    TransactionRecord after = std::move(*record_);
    after.pending.reset();
    after.phase = phase_after(pending.status, after);
    if (after.phase == Phase::Reverting) {
        after.failure_recorded = true;
    }
    if (after.phase == Phase::Returning) {
        after = returning(std::move(after));
    }
    if (after.phase == Phase::Open) {
        end_or_log();
    } else {
        save_or_log(after);
        record_ = std::move(after);
    }
    if (request) {
        reporter_.deliver(held, *request);
    }
    return {};
}

Result<void> ReleaseStore::finish_pending() {
    if (!record_ || !record_->pending) {
        return {};
    }
    QOR_WARN(kTarget, "saving status {} of release {} again", to_string(record_->pending->status),
             describe(*record_));
    return complete_pending(true);
}

Result<void> ReleaseStore::stage(manifest::Manifest& manifest,
                                 const std::vector<manifest::FileEntry>& files) {
    TransactionRecord base = record_.value_or(TransactionRecord{});
    base.files.clear();
    for (const manifest::FileEntry& entry : files) {
        const std::string staged = manifest::staging_path(entry);
        auto hash = platform::sha256_of_file(staged);
        if (!hash) {
            return fail(fmt::format("can't read {}", qor::quoted(staged)), std::move(hash.error()));
        }
        base.files.push_back({entry.install_location, entry.is_archive(), {}, std::move(*hash)});
    }
    const std::optional<TransactionRecord> before = std::move(record_);
    record_ = std::move(base);
    auto recorded = record(UpdateStatus::PendingRestart, manifest);
    if (!recorded && !(record_ && record_->pending)) {
        record_ = before;
    }
    return recorded;
}

Result<void> ReleaseStore::check_staged(const std::vector<manifest::FileEntry>& files) const {
    for (const manifest::FileEntry& entry : files) {
        const std::string staged = manifest::staging_path(entry);
        const install::EntryRecord* recorded =
            record_ && record_->phase == Phase::Staged ? record_->find(entry.install_location) : nullptr;
        const std::string& expected = recorded != nullptr ? recorded->staged_sha256 : entry.hash;
        auto found = platform::sha256_of_file(staged);
        if (found && *found == expected) {
            continue;
        }
        ::unlink(staged.c_str());
        Error cause = found ? Error(fmt::format("expected SHA-256 {}, found {}", expected, *found))
                            : std::move(found.error());
        return std::unexpected(Error::with_status(
            UpdateStatus::FailDownload,
            Error(fmt::format("staged file {} no longer holds what was downloaded", qor::quoted(staged)),
                  std::move(cause))));
    }
    return {};
}

Result<void> ReleaseStore::begin_install(const manifest::Manifest& manifest,
                                         const std::vector<manifest::FileEntry>& files) {
    TransactionRecord next = record_.value_or(TransactionRecord{});
    auto text = manifest::serialize_manifest(manifest.info());
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    std::vector<install::EntryRecord> entries;
    for (const manifest::FileEntry& entry : files) {
        const install::EntryRecord* staged = next.find(entry.install_location);
        auto recorded =
            install::record_entry(entry, staged != nullptr ? staged->staged_sha256 : std::string());
        if (!recorded) {
            return std::unexpected(std::move(recorded.error()));
        }
        entries.push_back(std::move(*recorded));
    }
    next.manifest = std::move(*text);
    next.files = std::move(entries);
    return adopt(entering(std::move(next), Phase::Installing, std::nullopt));
}

const install::EntryRecord* ReleaseStore::record_of(const manifest::FileEntry& entry) const {
    return record_ ? record_->find(entry.install_location) : nullptr;
}

Result<void> ReleaseStore::begin_revert(UpdateStatus failure, bool back_to_previous) {
    if (!record_) {
        return {};  // nothing of the release was put in place
    }
    TransactionRecord next = entering(*record_, Phase::Reverting, failure);
    if (next.part_switch) {
        next.part_switch->returning = back_to_previous;
    }
    return adopt(std::move(next));
}

Result<void> ReleaseStore::begin_image(const manifest::Manifest& manifest, platform::Part target,
                                       platform::Part previous) {
    auto text = manifest::serialize_manifest(manifest.info());
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    TransactionRecord next = record_.value_or(TransactionRecord{});
    next.manifest = std::move(*text);
    next.part_switch = PartSwitch{target, previous, platform::boot_id(), false};
    return adopt(entering(std::move(next), Phase::WritingImage, std::nullopt));
}

std::optional<PartSwitch> ReleaseStore::part_switch() const {
    return record_ ? record_->part_switch : std::nullopt;
}

std::optional<Phase> ReleaseStore::phase() const {
    return record_ ? std::optional<Phase>(record_->phase) : std::nullopt;
}

void ReleaseStore::end_return() {
    if (record_ && record_->phase == Phase::Returning) {
        end_or_log();
    }
}

void ReleaseStore::revert_entries(const std::vector<manifest::FileEntry>& entries,
                                  install::RevertMode mode) const {
    platform::FlushSet flush;
    for (const manifest::FileEntry& entry : entries) {
        install::revert_file(entry, record_of(entry), mode, &flush);
    }
    // Logged, not returned: what could be moved back is back, and the record
    // still says the revert is to be done until the next step.
    if (auto flushed = flush.flush(); !flushed) {
        QOR_ERROR(kTarget, "{}", flushed.error().report());
    }
}

void ReleaseStore::revert(const std::vector<manifest::FileEntry>& entries) {
    revert_entries(entries, install::RevertMode::Discard);
    if (!record_) {
        return;
    }
    if (record_->failure_recorded) {
        if (record_->part_switch && record_->part_switch->returning) {
            record_->reverted = true;
            *record_ = returning(std::move(*record_));
            save_or_log(*record_);
            return;
        }
        end_or_log();
        return;
    }
    record_->reverted = true;
    save_or_log(*record_);
}

std::vector<manifest::FileEntry> ReleaseStore::recorded_entries() const {
    std::vector<manifest::FileEntry> entries;
    if (!record_) {
        return entries;
    }
    for (const install::EntryRecord& e : record_->files) {
        manifest::FileEntry entry;
        entry.name = e.destination;
        entry.install_location = e.destination;
        if (e.archive) {
            entry.file_type = "archive";
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

void ReleaseStore::abandon_install(const std::vector<manifest::FileEntry>& entries) {
    if (!record_ || record_->pending) {
        return;  // its Pass is on record: the files stay as they are
    }
    revert_entries(entries, install::RevertMode::KeepNew);
    auto info = release_of(*record_);
    if (info && info->status == UpdateStatus::PendingRestart) {
        record_->phase = Phase::Staged;
        save_or_log(*record_);
    } else {
        end_or_log();
    }
}

Result<void> ReleaseStore::undo_install() {
    if (!record_) {
        return {};
    }
    QOR_WARN(kTarget, "undoing the interrupted install of release {}", describe(*record_));
    abandon_install(recorded_entries());
    return {};
}

Result<void> ReleaseStore::finish_revert() {
    if (!record_) {
        return {};
    }
    QOR_WARN(kTarget, "finishing the interrupted revert of release {}", describe(*record_));
    const bool recorded = record_->failure_recorded;
    revert(recorded_entries());
    if (recorded || !record_ || !record_->failure) {
        return {};
    }
    auto info = release_of(*record_);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    manifest::Manifest release(std::move(*info));
    return record(*record_->failure, release);
}

Result<void> ReleaseStore::recover_phase() {
    if (!record_) {
        return {};
    }
    switch (record_->phase) {
    case Phase::Installing:
        return undo_install();
    case Phase::Reverting:
        return finish_revert();
    case Phase::Open:
        return end();
    case Phase::WritingImage:
        // Only the part that does not run was written to: the release stays
        // Started, and the next attempt resumes the image where it can.
        QOR_WARN(kTarget, "the image of release {} was not written whole", describe(*record_));
        return end();
    case Phase::Staged:
    case Phase::AwaitingReboot:
    case Phase::Returning:
        return {};
    }
    return {};
}

Result<void> ReleaseStore::recover() {
    if (!platform::exists(record_path_)) {
        return {};
    }
    auto text = platform::read_file(record_path_, kMaxRecordSize);
    if (!text) {
        return fail(fmt::format("can't read {}", qor::quoted(record_path_)), std::move(text.error()));
    }
    auto parsed = parse_record(*text);
    if (!parsed) {
        return fail(fmt::format("can't read {}", qor::quoted(record_path_)), std::move(parsed.error()));
    }
    record_ = std::move(*parsed);
    if (record_->pending) {
        // Files and record agree with the pending status: the next cycle
        // tries again, and nothing else is installed before it succeeds.
        if (auto done = complete_pending(true); !done) {
            QOR_ERROR(kTarget, "{}", done.error().report());
            return {};
        }
    }
    if (!record_) {
        return {};
    }
    return recover_phase();
}

}  // namespace qor::transaction
