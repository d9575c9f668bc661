// ZIP archives through the unpacker. Each input is unpacked into a fresh
// destination that already holds a symbolic link to a directory outside it;
// afterwards nothing may exist outside the destination but what was there
// before, and the outside directory must still be empty.
#include "install/unzip.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <set>

#include "fuzz_common.hpp"

namespace fs = std::filesystem;

namespace {

struct Scratch {
    std::string root;
    std::string archive;      // root/in.zip
    std::string destination;  // root/dest
    std::string outside;      // root/outside, the link's target
};

Scratch* g_scratch = nullptr;

// Every path below `root`, not following links.
std::set<std::string> listing(const std::string& root) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        out.insert(it->path().string());
    }
    QOR_FUZZ_CHECK(!ec);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qor::fuzz::quiet();
    // Bounds what a small archive can expand to; a larger write fails with
    // EFBIG instead of filling the disk.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{16u << 20, 16u << 20};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        std::abort();
    }
    const std::string root = qor::fuzz::scratch_directory("unzip");
    g_scratch = new Scratch{root, root + "/in.zip", root + "/dest", root + "/outside"};
    if (::mkdir(g_scratch->outside.c_str(), 0700) != 0) {
        std::abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Scratch& s = *g_scratch;
    std::error_code ec;
    fs::remove_all(s.destination, ec);
    QOR_FUZZ_CHECK(!ec);
    QOR_FUZZ_CHECK(::mkdir(s.destination.c_str(), 0700) == 0);
    QOR_FUZZ_CHECK(::symlink(s.outside.c_str(), (s.destination + "/link").c_str()) == 0);
    qor::fuzz::write_scratch_file(s.archive, qor::fuzz::text(data, size));

    auto unpacked = qor::install::unzip_archive(s.archive, s.destination);
    if (!unpacked) {
        QOR_FUZZ_CHECK(!unpacked.error().message().empty());
    }

    // The link itself is untouched, nothing went through it, and nothing
    // appeared beside the destination.
    struct stat st{};
    QOR_FUZZ_CHECK(::lstat((s.destination + "/link").c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    QOR_FUZZ_CHECK(listing(s.outside).empty());
    const std::set<std::string> expected{s.archive, s.destination, s.outside};
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(s.root)) {
        top.insert(entry.path().string());
    }
    QOR_FUZZ_CHECK(top == expected);
    // Below the destination only directories and regular files were made,
    // and no archive mode bits were applied.
    for (const auto& path : listing(s.destination)) {
        QOR_FUZZ_CHECK(::lstat(path.c_str(), &st) == 0);
        if (path == s.destination + "/link") {
            continue;
        }
        QOR_FUZZ_CHECK(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
        QOR_FUZZ_CHECK((st.st_mode & (S_ISUID | S_ISGID)) == 0);
    }
    return 0;
}
