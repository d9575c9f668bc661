// The install journal: which destinations an install attempt of one release
// found, and what was at each before the first backup rename. After a crash
// the next attempt of the same release reads it to tell an original kept in
// a backup from a file the interrupted attempt already installed.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::install {

struct JournalEntry {
    std::string destination;
    bool existed = false;
    // The destination's identity as lstat saw it (when it existed).
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    // The staged file's identity, when it was there: once moved into place
    // it marks the entry as installed, whatever form its hash covers.
    bool staged = false;
    std::uint64_t staged_dev = 0;
    std::uint64_t staged_ino = 0;
};

class InstallJournal {
public:
    // The journal saved at `path` when it belongs to the release (`id`,
    // `version`); otherwise, or when it is missing or unreadable, an empty
    // one for that release, which replaces the file at the next save.
    [[nodiscard]] static InstallJournal load(std::string path, std::string id, std::uint32_t version);

    // Records every plain entry of `files` not recorded yet, as its
    // destination is now, and saves the journal (mode 0600, flushed) when
    // anything was added. Entries already recorded keep what they say.
    [[nodiscard]] Result<void> record(const std::vector<manifest::FileEntry>& files);

    // The entry for a destination, or null.
    [[nodiscard]] const JournalEntry* find(const std::string& destination) const;

    // Deletes the saved journal; a missing file is fine.
    void remove() const;

    [[nodiscard]] const std::vector<JournalEntry>& entries() const { return entries_; }

private:
    InstallJournal(std::string path, std::string id, std::uint32_t version)
        : path_(std::move(path)), id_(std::move(id)), version_(version) {}

    [[nodiscard]] std::string serialize() const;
    void add(JournalEntry entry);

    std::string path_;
    std::string id_;
    std::uint32_t version_ = 0;
    std::vector<JournalEntry> entries_;
    // Destination to its first entry: every file of a large release is
    // looked up several times.
    std::unordered_map<std::string, std::size_t> index_;
};

}  // namespace qor::install
