// The one owner of a release's state on disk: manifest.current,
// manifest.tentative, the transaction record and the agent's lock. Every
// status change and every step of an update that touches the device goes
// through it, in this order: the record saying what is about to happen is
// saved first, then the step is taken, then the record moves on. So a crash
// or power cut at any instruction leaves a record from which `recover`
// brings the device back to a whole release.
//
// States, events and what each transition writes (R = the transaction
// record "transaction.json", T = manifest.tentative, C = manifest.current,
// Q = the report queue in "state.json"):
//
//   state           event                      next            writes
//   --------------  -------------------------  --------------  ---------------------------
//   none            Started                    none            R(pending) T Q, R removed
//   none            stop_after_download        staged          R(pending, staged hashes) T Q
//   none / staged   install begins             installing      R(entries: original, new)
//   installing      all placed, Pass           none            R(pending) C [T] Q, R removed
//   installing      post_reboot, PendingReboot awaiting_reboot R(pending) T Q
//   installing      a file or command fails    reverting(F)    R, renames, flush, R(reverted)
//   reverting(F)    status F                   none            R(pending) T Q, R removed
//   awaiting_reboot post_reboot passes         none            R(pending) C T Q, R removed
//   awaiting_reboot post_reboot fails          reverting       R, then F as above, renames
//   staged          staged file altered        none            FailDownload as above
//   none            image write begins         writing_image   R(target part, running part, boot id)
//   writing_image   image written, install     installing      R(entries) as above
//   writing_image   image refused              none            the failure as above
//   installing      image release, PendingReboot awaiting_reboot R(pending) T Q, then switch, restart
//   awaiting_reboot switch fails               reverting(FailStage) as above
//   awaiting_reboot new part, post_reboot good none            confirm, then Pass as above
//   awaiting_reboot new part, post_reboot fails reverting -> returning  R, FailReboot, renames,
//                                                              R(returning, boot id), switch back, restart
//   awaiting_reboot previous part running      reverting(FailReboot) -> none
//   returning       previous part running      none            confirm, R removed
//   any             a status save cut short    (same)          the pending status again
//
// At start-up (`recover`), before anything else runs: a pending status is
// written again (its report queued unless it already is); `installing` is
// undone, new content going back to the staged files, and the release stays
// Started (tried again by the next cycle) or PendingRestart; `reverting` is
// finished and its failure recorded; `writing_image` ends (the release stays
// Started, its image resumes at the next attempt); `staged`,
// `awaiting_reboot` and `returning` are whole already, and the start-up's
// post-reboot check decides them from the part that booted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "backend/report.hpp"
#include "config/config.hpp"
#include "core/error.hpp"
#include "core/update_status.hpp"
#include "install/install.hpp"
#include "manifest/manifest.hpp"
#include "platform/lock.hpp"
#include "transaction/record.hpp"

namespace qor::transaction {

inline constexpr std::string_view kRecordName = "transaction.json";
inline constexpr std::string_view kLockName = "agent.lock";

// Takes the agent's lock in the persistent directory for the life of the
// process, then removes what saves of the agent's own files that were cut
// short left behind. Error: "another agent holds {directory}".
[[nodiscard]] Result<platform::DirectoryLock> lock_persistent_directory(const config::Config& config);

class ReleaseStore {
public:
    // `lock` shows that this process owns the directory.
    ReleaseStore(const config::Config& config, backend::Reporter& reporter, platform::DirectoryLock lock);

    // Brings an interrupted transaction to a whole state (see above).
    // Errors: a record that cannot be read.
    [[nodiscard]] Result<void> recover();

    // Writes again a status whose saving a full disk cut short. Every cycle
    // begins with it; until it succeeds nothing else is installed.
    [[nodiscard]] Result<void> finish_pending();

    // Logs "setting update status to {status}" and reports it, with no
    // release. `failure`, when given, is the error the device's history keeps.
    void report(UpdateStatus status, const Error* failure = nullptr);

    // The one place where a release's status changes: logs it, sets it in
    // `manifest` (Pass moves it to manifest.current, Started to
    // manifest.tentative), saves it and queues its report as one step of the
    // transaction, then sends the report. Error: "can't save status {status}"
    // with the cause; nothing was reported then, and the status is written
    // again by the next cycle or start once the record of it was saved.
    [[nodiscard]] Result<void> record(UpdateStatus status, manifest::Manifest& manifest,
                                      const Error* failure = nullptr);

    // stop_after_download: records what each staged file holds, then PendingRestart.
    [[nodiscard]] Result<void> stage(manifest::Manifest& manifest,
                                     const std::vector<manifest::FileEntry>& files);

    // A deferred install: each staged file must still hold what the download
    // wrote. Error with FailDownload, the altered file removed.
    [[nodiscard]] Result<void> check_staged(const std::vector<manifest::FileEntry>& files) const;

    // Before the first file changes: records what each entry's destination
    // holds and what it is to hold. Errors: a file that cannot be read, or
    // the record that cannot be saved (nothing changed then).
    [[nodiscard]] Result<void> begin_install(const manifest::Manifest& manifest,
                                             const std::vector<manifest::FileEntry>& files);

    // What the transaction recorded for `entry`, or null.
    [[nodiscard]] const install::EntryRecord* record_of(const manifest::FileEntry& entry) const;

    // A failure, to be recorded as `failure` once its revert is done.
    // Error: the record could not be saved (nothing should be reverted where
    // the record on disk would not undo it the same way). `back_to_previous`:
    // a release whose new part failed ends in `returning` instead of none.
    [[nodiscard]] Result<void> begin_revert(UpdateStatus failure, bool back_to_previous = false);

    // Before the image of `manifest` is written to `target` while `previous`
    // runs. Error: the record could not be saved (nothing was written).
    [[nodiscard]] Result<void> begin_image(const manifest::Manifest& manifest, platform::Part target,
                                           platform::Part previous);
    // The parts of the release under way, when it has an image.
    [[nodiscard]] std::optional<PartSwitch> part_switch() const;
    [[nodiscard]] std::optional<Phase> phase() const;
    // The device came back on its previous part: the transaction ends.
    void end_return();
    // Reverts the entries by their records and flushes the renames; the
    // record then says the revert is done.
    void revert(const std::vector<manifest::FileEntry>& entries);

    // An install that could not record its Pass: undone like a crash (the
    // release stays Started or PendingRestart), unless its Pass is pending.
    void abandon_install(const std::vector<manifest::FileEntry>& entries);

private:
    [[nodiscard]] Result<void> save(const TransactionRecord& record) const;
    // Saves `next`, and only then makes it the record in memory.
    [[nodiscard]] Result<void> adopt(TransactionRecord next);
    // `saved` is the release the record's text holds, when the caller has it
    // (otherwise the text is read again).
    [[nodiscard]] Result<void> complete_pending(bool recovering, const Error* failure = nullptr,
                                                const manifest::ManifestInfo* saved = nullptr);
    [[nodiscard]] Result<void> end();
    void end_or_log();
    void save_or_log(const TransactionRecord& record) const;
    [[nodiscard]] std::optional<config::QueuedRequest> event_request(
        UpdateStatus status, const manifest::ManifestInfo* info) const;
    void report_for(UpdateStatus status, const manifest::ManifestInfo* info);
    [[nodiscard]] Result<void> recover_phase();
    [[nodiscard]] Result<void> undo_install();
    [[nodiscard]] Result<void> finish_revert();
    [[nodiscard]] std::vector<manifest::FileEntry> recorded_entries() const;
    void revert_entries(const std::vector<manifest::FileEntry>& entries, install::RevertMode mode) const;

    // The installed release as reports name it: read from manifest.current
    // once, then kept as this store writes that file (it is its one writer).
    struct Installed {
        std::uint32_t version = 0;
        std::string id;
    };
    [[nodiscard]] const std::optional<Installed>& installed() const;

    const config::Config& config_;
    backend::Reporter& reporter_;
    mutable std::optional<std::optional<Installed>> installed_;
    platform::DirectoryLock lock_;
    std::string record_path_;
    std::optional<TransactionRecord> record_;
};

}  // namespace qor::transaction
