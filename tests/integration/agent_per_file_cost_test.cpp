// What an update costs per file, counted rather than timed: a release of
// many files must start no thread per file, open each local source once
// (size, zstd probe and content all come from that one open), and flush its
// file system once rather than every file, before the status is saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent_fixture.hpp"

namespace qor::test {
namespace {

namespace fs = std::filesystem;

struct Counts {
    std::size_t threads = 0;
    std::vector<std::size_t> opens;  // per source, in the order asked for
    std::size_t fsyncs = 0;
    std::size_t syncfs = 0;
    bool flushed_before_status = true;  // no syncfs after the Pass save
};

class PerFileCostTest : public AgentTest {
protected:
    // Entries for `count` files, in turn served over HTTPS, local and
    // zstd-compressed (so the probe finds the magic), and local and plain.
    std::vector<manifest::FileEntry> files(std::size_t count, const std::string& tag) {
        std::vector<manifest::FileEntry> files;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string name = tag + std::to_string(i);
            const std::string content(20000 + i, static_cast<char>('a' + i % 26));
            if (i % 3 == 0) {
                files.push_back(served_file(name, device(name), content));
                continue;
            }
            std::string source = dir_.write("sources/" + name, content);
            if (i % 3 == 1) {
                run_tool("zstd", {"-q", "-f", "--rm", source, "-o", source + ".zst"});
                source += ".zst";
            }
            std::ifstream in(source, std::ios::binary);
            const std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            files.push_back(file_entry(name, device(name), source, stored));
        }
        return files;
    }

    // Installs `files` as release `version` under strace and counts threads
    // created and opens of each source (none for a URL).
    Counts traced_update(std::uint32_t version, const std::vector<manifest::FileEntry>& files) {
        serve_manifest(release(version, files));
        const std::string trace_path = dir_.file("trace-" + std::to_string(version) + ".txt");
        ProcessOptions options = traced_options();
        options.env["MORVANE_BACKEND_DEVICE"] = server_.base_url();
        options.cwd = dir_.path();
        const ProcessResult run = run_process("/usr/bin/strace",
                                              {"-f", "-qq", "-o", trace_path, "-e",
                                               "trace=clone,clone3,open,openat,fsync,fdatasync,syncfs,rename",
                                               QOR_BINARY, "--config", config_path_, "--log-level", "info"},
                                              options);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        for (const manifest::FileEntry& entry : files) {
            EXPECT_TRUE(fs::exists(entry.install_location)) << entry.name;
        }

        Counts counts;
        counts.opens.assign(files.size(), 0);
        std::ifstream in(trace_path);
        bool status_saved = false;
        for (std::string line; std::getline(in, line);) {
            if (line.find("clone") != std::string::npos && line.find("CLONE_THREAD") != std::string::npos) {
                ++counts.threads;
            }
            if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos) {
                ++counts.fsyncs;
            }
            if (line.find("syncfs(") != std::string::npos) {
                ++counts.syncfs;
                counts.flushed_before_status = counts.flushed_before_status && !status_saved;
            }
            if (line.find("rename(") != std::string::npos &&
                line.find("\"" + persist("manifest.current") + "\"") != std::string::npos) {
                status_saved = true;
            }
            if (line.find("open") == std::string::npos) {
                continue;
            }
            for (std::size_t i = 0; i < files.size(); ++i) {
                if (line.find("\"" + files[i].download_location + "\"") != std::string::npos) {
                    ++counts.opens[i];
                }
            }
        }
        return counts;
    }
};

TEST_F(PerFileCostTest, ThreadsOpensAndFlushesDoNotGrowWithTheNumberOfFiles) {
    fs::create_directories(device());
    const Counts one = traced_update(1, files(1, "single"));
    const Counts many = traced_update(2, files(18, "many"));

    EXPECT_EQ(one.opens, std::vector<std::size_t>{0});
    std::vector<std::size_t> once;
    once.reserve(18);
    for (std::size_t i = 0; i < 18; ++i) {
        once.push_back(i % 3 == 0 ? 0 : 1);
    }
    EXPECT_EQ(many.opens, once);
    EXPECT_GE(one.threads, 1u) << "a URL's download starts the writer thread";
    EXPECT_EQ(many.threads, one.threads);
    EXPECT_EQ(one.syncfs, 0u);
    EXPECT_EQ(many.syncfs, 1u);
    EXPECT_TRUE(many.flushed_before_status);
    EXPECT_LE(many.fsyncs, one.fsyncs);
}

}  // namespace
}  // namespace qor::test
