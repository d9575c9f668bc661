/*
 * Gives the fuzz targets their fixed inputs and their place on disk. Keys are read from the source
 * folder, stripped of line ends and parsed; scratch directories are created on request and
 * remembered in one list, which an exit handler walks to delete them. Any failure here aborts, so
 * a broken setup stops the run at once.
 */
#include "fuzz_common.hpp"

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/fs.hpp"

namespace qor::fuzz {
namespace {

// Built on first use. `scratch_directory` calls this before it registers the exit handler, so the
// list is destroyed only after the handler has run.
std::vector<std::string>& scratch_list() {
    static std::vector<std::string> dirs;
    return dirs;
}

void remove_scratch() {
    for (const auto& dir : scratch_list()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
}

}  // namespace

std::string read_source_file(const std::string& relative) {
    auto content = platform::read_file(std::string(QOR_FUZZ_DIR) + "/" + relative);
    if (!content) {
        std::fprintf(stderr, "cannot read %s: %s\n", relative.c_str(), content.error().report().c_str());
        std::abort();
    }
    return *content;
}

std::string key_entry(std::string_view kind) {
    std::string entry = read_source_file("keys/" + std::string(kind) + ".txt");
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) {
        entry.pop_back();
    }
    return entry;
}

config::Pubkey fixed_key(std::string_view kind) {
    auto key = config::parse_public_key(key_entry(kind));
    // A key that parses but is of another kind is refused too.
    if (!key || config::kind_name(*key) != kind) {
        std::fprintf(stderr, "keys/%.*s.txt does not hold such a key\n", static_cast<int>(kind.size()),
                     kind.data());
        std::abort();
    }
    return std::move(*key);
}

std::string scratch_directory(std::string_view name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qor-fuzz-" +
                          std::string(name) + "-XXXXXX";
    // Replaces the X's in place, so `pattern` is then the real path.
    if (::mkdtemp(pattern.data()) == nullptr) {
        std::perror("mkdtemp");
        std::abort();
    }
    // An empty list means first call: the handler is registered once.
    if (scratch_list().empty()) {
        std::atexit(remove_scratch);
    }
    scratch_list().push_back(pattern);
    return pattern;
}

void write_scratch_file(const std::string& path, std::string_view bytes) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
    if (!f || (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size())) {
        std::perror(path.c_str());
        std::abort();
    }
}

}  // namespace qor::fuzz
