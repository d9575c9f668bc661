// Getting installed files onto stable storage before the status that
// records them is saved, and the modes new files get.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace qor::platform {

// Collects files and directories and flushes each one once, so an update
// of many files costs one flush per file and one per directory it touched;
// where many of them share a file system, that file system is flushed
// whole instead (syncfs), once.
class FlushSet {
public:
    // Adds the file and the directory that holds its name.
    void add_file(const std::string& path);
    void add_directory(const std::string& path);
    // Directories just created (create_directories): the directory that
    // holds each one's name.
    void add_created(const std::vector<std::string>& created);

    // Flushes every file, then every directory, and forgets them. A file
    // that has gone away or been replaced by a link in the meantime is
    // skipped (never followed); any other failure is
    // "can't flush {path} to disk" with the OS error as cause (the path of
    // the directory it went through, for a file system flushed whole).
    [[nodiscard]] Result<void> flush();

private:
    std::set<std::string> files_;
    std::set<std::string> directories_;
};

// Flushes one open file (fsync).
[[nodiscard]] Result<void> flush_fd(int fd);

// 0666 less the process umask: the mode a file created with open() gets.
// The umask is read once and without changing it.
[[nodiscard]] mode_t default_file_mode();

}  // namespace qor::platform
