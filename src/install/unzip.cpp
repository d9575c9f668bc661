#include "install/unzip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "core/c_deleter.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"
#include "platform/unique_fd.hpp"

namespace qor::install {
namespace {

using platform::UniqueFd;

using ZipArchive = std::unique_ptr<zip_t, CDeleter<&zip_discard>>;
using ZipFile = std::unique_ptr<zip_file_t, CDeleter<&zip_fclose>>;
using ZipSource = std::unique_ptr<zip_source_t, CDeleter<&zip_source_free>>;
using CFile = std::unique_ptr<FILE, CDeleter<&std::fclose>>;

// Deeper member paths are refused: each level costs a directory opened and
// a path kept for the flush.
constexpr std::size_t kMaxUnpackDepth = 256;

constexpr std::size_t kBlockSize = 8192;

class ZipErrorHolder {
public:
    ZipErrorHolder() { zip_error_init(&error_); }
    explicit ZipErrorHolder(int code) { zip_error_init_with_code(&error_, code); }
    ZipErrorHolder(const ZipErrorHolder&) = delete;
    ZipErrorHolder& operator=(const ZipErrorHolder&) = delete;
    ~ZipErrorHolder() { zip_error_fini(&error_); }
    zip_error_t* get() { return &error_; }

private:
    zip_error_t error_{};
};

// The reader's error for a libzip error; the three texts callers and users
// rely on are fixed, the others come from libzip or the OS.
Error zip_failure(zip_error_t* error) {
    switch (zip_error_code_zip(error)) {
    case ZIP_ER_COMPNOTSUPP:
        return Error("Compression method not supported");
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP:
        return Error("Password required to decrypt file");
    case ZIP_ER_CRC:
        return Error("Invalid checksum");
    default:
        break;
    }
    if (zip_error_system_type(error) == ZIP_ET_SYS && zip_error_code_system(error) != 0) {
        return platform::os_error(zip_error_code_system(error));
    }
    return Error(zip_error_strerror(error));
}

Error zip_failure(int code) {
    ZipErrorHolder holder(code);
    return zip_failure(holder.get());
}

// Like every staged file: a FIFO or device swapped in must not block or
// feed the reader, and a link is not followed.
Result<ZipArchive> open_archive(const std::string& path, std::uint64_t& size) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(platform::last_os_error());
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(platform::last_os_error());
    }
    if (!S_ISREG(st.st_mode)) {
        return fail(fmt::format("{} is not a regular file", qor::quoted(path)));
    }
    size = static_cast<std::uint64_t>(st.st_size);
    CFile fp(::fdopen(fd.get(), "rb"));
    if (!fp) {
        return std::unexpected(platform::last_os_error());
    }
    static_cast<void>(fd.release());

    ZipErrorHolder error;
    ZipSource source(zip_source_filep_create(fp.get(), 0, -1, error.get()));
    if (!source) {
        return std::unexpected(zip_failure(error.get()));
    }
    static_cast<void>(fp.release());
    // A source the archive owns is freed with it; one that failed to open stays ours.
    zip_t* archive = zip_open_from_source(source.get(), ZIP_RDONLY, error.get());
    if (archive == nullptr) {
        return std::unexpected(zip_failure(error.get()));
    }
    static_cast<void>(source.release());
    return ZipArchive(archive);
}

bool is_drive_prefix(std::string_view component) {
    if (component.size() < 2 || component[1] != ':') {
        return false;
    }
    const char c = component[0];
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool ends_with_separator(std::string_view name) {
    return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

std::string join_relative(const std::vector<std::string>& components) {
    std::string out;
    for (const std::string& component : components) {
        out += (out.empty() ? "" : "/") + component;
    }
    return out;
}

Error symlink_refusal(const std::string& destination, const std::string& relative) {
    const std::string path = relative.empty() ? destination : platform::join(destination, relative);
    return Error(fmt::format("refusing to write through symbolic link {}", qor::quoted(path)));
}

bool is_symlink_at(int dir_fd, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// What an unpack created, so that an unpack stopped for its size or for
// lack of space can take it away again.
struct Created {
    std::vector<std::string> files;        // relative to the destination
    std::vector<std::string> directories;  // parents before children
};

// Opens (creating as needed) the directory made of the first `count`
// components below `root`, one level at a time, never through a link.
Result<UniqueFd> open_directory_chain(int root, const std::string& destination,
                                      const std::vector<std::string>& components, std::size_t count,
                                      Created& created) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        return std::unexpected(platform::last_os_error());
    }
    std::string relative;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = components[i];
        relative += (i > 0 ? "/" : "") + name;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(current.get(), name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), name.c_str(), 0777) == 0) {
                created.directories.push_back(relative);
            } else if (errno != EEXIST) {
                return std::unexpected(platform::last_os_error());
            }
            fd = ::openat(current.get(), name.c_str(), kFlags);
        }
        if (fd < 0) {
            const int saved = errno;
            if (is_symlink_at(current.get(), name)) {
                return std::unexpected(symlink_refusal(destination, relative));
            }
            return std::unexpected(platform::os_error(saved));
        }
        current.reset(fd);
    }
    return current;
}

// Creates a new regular file `name` in `dir_fd` in place of whatever is
// there, so a link, device or hard link in its place is never written
// through. A regular file it replaces passes on its mode.
Result<UniqueFd> create_file(int dir_fd, const std::string& name) {
    struct stat st{};
    const bool replaces_file =
        ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(platform::last_os_error());
    }
    UniqueFd fd(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) {
        return std::unexpected(platform::last_os_error());
    }
    if (replaces_file) {
        static_cast<void>(::fchmod(fd.get(), st.st_mode & 07777));
    }
    return fd;
}

// Every directory from the destination down to the one holding the entry,
// each path built from the one before (a deep path costs its length once
// per level, not a rebuild from the top).
void add_to_flush(platform::FlushSet* flush, const std::string& destination,
                  const std::vector<std::string>& components, bool is_directory) {
    if (flush == nullptr) {
        return;
    }
    flush->add_directory(destination);
    const std::size_t directories = is_directory ? components.size() : components.size() - 1;
    std::string path = destination;
    for (std::size_t i = 0; i < directories; ++i) {
        path = platform::join(path, components[i]);
        flush->add_directory(path);
    }
    if (!is_directory) {
        flush->add_file(platform::join(path, components.back()));
    }
}

// How much an archive may unpack to: beyond this multiple of its own size
// it is taken for a decompression bomb.
constexpr std::uint64_t kMaxUnpackRatio = 256;

constexpr std::string_view kTooLarge = "the archive unpacks to more than";

// The bytes an unpack may still write.
struct Budget {
    std::uint64_t left = 0;
    std::uint64_t limit = 0;
};

Result<void> copy_entry(zip_t* archive, zip_uint64_t index, int out_fd, Budget& budget) {
    ZipFile entry(zip_fopen_index(archive, index, 0));
    if (!entry) {
        return std::unexpected(zip_failure(zip_get_error(archive)));
    }
    char buf[kBlockSize];
    while (true) {
        const zip_int64_t n = zip_fread(entry.get(), buf, sizeof buf);
        if (n < 0) {
            return std::unexpected(zip_failure(zip_file_get_error(entry.get())));
        }
        if (n == 0) {
            break;
        }
        if (static_cast<std::uint64_t>(n) > budget.left) {
            return fail(fmt::format("{} {} bytes", kTooLarge, budget.limit));
        }
        budget.left -= static_cast<std::uint64_t>(n);
        auto written = platform::write_all(out_fd, std::string_view(buf, static_cast<std::size_t>(n)));
        if (!written) {
            return written;
        }
    }
    if (const int code = zip_fclose(entry.release()); code != 0) {
        return std::unexpected(zip_failure(code));
    }
    return {};
}

Result<void> check_readable(const zip_stat_t& st) {
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
        return fail("Password required to decrypt file");
    }
    if ((st.valid & ZIP_STAT_COMP_METHOD) != 0 && st.comp_method != ZIP_CM_STORE &&
        st.comp_method != ZIP_CM_DEFLATE && st.comp_method != ZIP_CM_BZIP2) {
        return fail("Compression method not supported");
    }
    return {};
}

// Where an unpack writes and what it has written so far.
struct Unpack {
    int root = -1;
    const std::string& destination;
    platform::FlushSet* flush = nullptr;
    Budget budget;
    Created created;
};

Result<void> unpack_entry(zip_t* archive, zip_uint64_t index, Unpack& unpack) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive, index, 0, &st) != 0) {
        return std::unexpected(zip_failure(zip_get_error(archive)));
    }
    if (auto readable = check_readable(st); !readable) {
        return readable;
    }
    const std::string_view stored = (st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr ? st.name : "";
    const std::vector<std::string> components = safe_components(stored);
    if (components.size() > kMaxUnpackDepth) {
        return fail(fmt::format("archive member {} is nested more than {} directories deep",
                                qor::quoted(stored.substr(0, stored.find('\0'))), kMaxUnpackDepth));
    }
    const std::string& destination = unpack.destination;
    if (ends_with_separator(stored)) {
        auto dir =
            open_directory_chain(unpack.root, destination, components, components.size(), unpack.created);
        if (!dir) {
            return std::unexpected(dir.error());
        }
        add_to_flush(unpack.flush, destination, components, true);
        return {};
    }
    if (components.empty()) {
        // Nothing but the destination itself is left of the name.
        return std::unexpected(platform::os_error(EISDIR));
    }
    auto parent =
        open_directory_chain(unpack.root, destination, components, components.size() - 1, unpack.created);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    auto out = create_file(parent->get(), components.back());
    if (!out) {
        return std::unexpected(out.error());
    }
    unpack.created.files.push_back(join_relative(components));
    add_to_flush(unpack.flush, destination, components, false);
    return copy_entry(archive, index, out->get(), unpack.budget);
}

bool out_of_space(const Error& error) {
    const std::string& message = error.message();
    return message.starts_with(kTooLarge) || message == platform::os_error(ENOSPC).message() ||
           message == platform::os_error(EDQUOT).message();
}

// Files first, then directories from the deepest; a directory that holds
// something the unpack did not write stays.
void remove_created(const Unpack& unpack) {
    for (const std::string& file : unpack.created.files) {
        static_cast<void>(::unlinkat(unpack.root, file.c_str(), 0));
    }
    for (auto dir = unpack.created.directories.rbegin(); dir != unpack.created.directories.rend(); ++dir) {
        static_cast<void>(::unlinkat(unpack.root, dir->c_str(), AT_REMOVEDIR));
    }
}

}  // namespace

std::vector<std::string> safe_components(std::string_view stored_name) {
    stored_name = stored_name.substr(0, stored_name.find('\0'));
    std::vector<std::string> out;
    bool first = true;
    while (true) {
        const std::size_t sep = stored_name.find_first_of("/\\");
        std::string_view component = stored_name.substr(0, sep);
        if (first && is_drive_prefix(component)) {
            component.remove_prefix(2);
        }
        first = false;
        if (!component.empty() && component != "." && component != "..") {
            out.emplace_back(component);
        }
        if (sep == std::string_view::npos) {
            return out;
        }
        stored_name.remove_prefix(sep + 1);
    }
}

Result<void> unzip_archive(const std::string& archive_path, const std::string& destination,
                           platform::FlushSet* flush) {
    std::uint64_t size = 0;
    auto archive = open_archive(archive_path, size);
    if (!archive) {
        return std::unexpected(archive.error());
    }
    // A link further up is a normal layout; the destination itself is not
    // written through.
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) {
        const int saved = errno;
        struct stat st{};
        if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(symlink_refusal(destination, ""));
        }
        return std::unexpected(platform::os_error(saved));
    }
    const std::uint64_t limit = size > UINT64_MAX / kMaxUnpackRatio ? UINT64_MAX : size * kMaxUnpackRatio;
    Unpack unpack{root.get(), destination, flush, Budget{limit, limit}, {}};
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto unpacked = unpack_entry(archive->get(), static_cast<zip_uint64_t>(i), unpack);
        if (!unpacked) {
            if (out_of_space(unpacked.error())) {
                remove_created(unpack);
            }
            return unpacked;
        }
    }
    return {};
}

}  // namespace qor::install
