// The transaction record ("transaction.json" in the persistent directory):
// the one release whose update is under way, the phase it is in, what each
// of its entries found and is to put in place, and a status whose saving
// began but may not have ended. Written whole and atomically before each
// step it describes is taken, so a crash anywhere leaves a record that says
// how to finish or undo the step.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/update_status.hpp"
#include "install/entry_record.hpp"
#include "platform/fs.hpp"
#include "platform/partition.hpp"

namespace qor::transaction {

enum class Phase {
    // Only a status is being saved; nothing on the device changes.
    Open,
    // Every changed file is staged; the next cycle installs them.
    Staged,
    // Files are being moved into place and the commands run.
    Installing,
    // Installed; the release waits for the restart that confirms it.
    AwaitingReboot,
    // A failure is being undone; `failure` records it once that is done.
    Reverting,
    // The root-file-system image is being written to the part that does not
    // run; nothing the device runs has changed.
    WritingImage,
    // The new part failed after its restart: the device is pointed back at
    // the previous part and restarts; that start confirms it.
    Returning,
};

[[nodiscard]] std::string_view to_string(Phase phase);

// A status whose files are written and whose report is queued only after the
// record naming them reached the disk. The bytes are the record's manifest.
struct PendingStatus {
    UpdateStatus status = UpdateStatus::None;
    // The manifest file the release is saved to with this status.
    std::string path;
    // Also a copy in manifest.tentative (a release that passed from there).
    bool also_tentative = false;
};

// A release with a root-file-system image: which part it went to, which
// part ran, and in which boot of the kernel the last switch was made, so a
// start in that same boot knows the device has not restarted yet.
struct PartSwitch {
    platform::Part target = platform::Part::A;
    platform::Part previous = platform::Part::B;
    std::string boot_id;
    // The new part failed: the device goes back to `previous`.
    bool returning = false;
};

struct TransactionRecord {
    // The release as last saved (its manifest text, status and path included).
    std::string manifest;
    Phase phase = Phase::Open;
    std::optional<UpdateStatus> failure;
    bool failure_recorded = false;
    bool reverted = false;
    std::vector<install::EntryRecord> files;
    std::optional<PendingStatus> pending;
    std::optional<PartSwitch> part_switch;

    [[nodiscard]] const install::EntryRecord* find(std::string_view destination) const;
};

[[nodiscard]] Result<std::string> serialize_record(const TransactionRecord& record);
// The same text, handed to `sink` in pieces (the manifest is not copied whole).
[[nodiscard]] Result<void> write_record(const TransactionRecord& record, const platform::ByteSink& sink);
// "invalid transaction record" with the reader's message as cause.
[[nodiscard]] Result<TransactionRecord> parse_record(std::string_view text);

}  // namespace qor::transaction
