/*
 * Keeps, for one release, the device and inode numbers of each plain entry's destination and
 * staged file, so a later run can look up what an earlier one found. load fills the entry list and
 * its index from the file at the given path, record adds entries that are not listed yet and saves
 * the whole list, find reads through the index, and remove deletes the file. serialize writes the
 * layout that read_entries parses, so the two have to change together.
 */
#include "install/journal.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "platform/permissions.hpp"

namespace qor::install {
namespace {

using nlohmann::json;

// Entries of a journal saved for the given release; nothing for another
// release or for a file this program did not write whole.
std::vector<JournalEntry> read_entries(const std::string& path, const std::string& id,
                                       std::uint32_t version) {
    auto text = platform::read_file(path);
    if (!text) {
        return {};
    }
    try {
        const json doc = json::parse(*text);
        if (doc.at("id").get<std::string>() != id || doc.at("version").get<std::uint32_t>() != version) {
            return {};
        }
        std::vector<JournalEntry> entries;
        for (const json& item : doc.at("files")) {
            JournalEntry entry{item.at("destination").get<std::string>(), item.at("existed").get<bool>(),
                               item.at("dev").get<std::uint64_t>(), item.at("ino").get<std::uint64_t>()};
            // Either null, when no staged file was found, or a two-element array of device and
            // inode: [2049, 77] gives staged_dev 2049 and staged_ino 77.
            if (const json& staged = item.at("staged"); !staged.is_null()) {
                entry.staged = true;
                entry.staged_dev = staged.at(0).get<std::uint64_t>();
                entry.staged_ino = staged.at(1).get<std::uint64_t>();
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    } catch (const json::exception&) {
        // Malformed text, a missing key or a value that does not convert discards the items
        // already read as well, so the result is the full list or nothing.
        return {};
    }
}

}  // namespace

InstallJournal InstallJournal::load(std::string path, std::string id, std::uint32_t version) {
    InstallJournal journal(std::move(path), std::move(id), version);
    for (JournalEntry& entry : read_entries(journal.path_, journal.id_, version)) {
        journal.add(std::move(entry));
    }
    return journal;
}

void InstallJournal::add(JournalEntry entry) {
    // The size before the push is the new entry's position: with two entries stored, the third is
    // indexed as 2. The key has to be taken before the entry is moved from.
    index_.emplace(entry.destination, entries_.size());
    entries_.push_back(std::move(entry));
}

Result<void> InstallJournal::record(const std::vector<manifest::FileEntry>& files) {
    bool added = false;
    for (const manifest::FileEntry& entry : files) {
        // An entry loaded from an earlier run keeps its first values: by now its destination may
        // already hold the new file, whose numbers would replace those of the original.
        if (entry.is_archive() || find(entry.install_location) != nullptr) {
            continue;
        }
        JournalEntry recorded;
        recorded.destination = entry.install_location;
        if (auto info = platform::inspect(entry.install_location)) {
            recorded.existed = true;
            recorded.dev = static_cast<std::uint64_t>(info->dev);
            recorded.ino = static_cast<std::uint64_t>(info->ino);
        }
        if (auto staged = platform::inspect(manifest::staging_path(entry))) {
            recorded.staged = true;
            recorded.staged_dev = static_cast<std::uint64_t>(staged->dev);
            recorded.staged_ino = static_cast<std::uint64_t>(staged->ino);
        }
        add(std::move(recorded));
        added = true;
    }
    if (!added) {
        return {};
    }
    if (auto saved = platform::write_file_atomic(path_, serialize(), 0600); !saved) {
        return fail("can't write install journal", std::move(saved.error()));
    }
    return {};
}

// The pointer refers into entries_, so it must not be held across a later add.
const JournalEntry* InstallJournal::find(const std::string& destination) const {
    const auto found = index_.find(destination);
    return found == index_.end() ? nullptr : &entries_[found->second];
}

void InstallJournal::remove() const {
    ::unlink(path_.c_str());
}

std::string InstallJournal::serialize() const {
    json files = json::array();
    for (const JournalEntry& entry : entries_) {
        const json staged = entry.staged ? json::array({entry.staged_dev, entry.staged_ino}) : json(nullptr);
        files.push_back({{"destination", entry.destination},
                         {"existed", entry.existed},
                         {"dev", entry.dev},
                         {"ino", entry.ino},
                         {"staged", staged}});
    }
    const json doc = {{"id", id_}, {"version", version_}, {"files", std::move(files)}};
    // A path that is not UTF-8 is written with replacement characters; it then
    // matches no destination and that file is handled as if unrecorded.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qor::install
