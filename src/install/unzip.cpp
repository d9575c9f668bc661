#include "install/unzip.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <memory>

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

Result<ZipArchive> open_archive(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::unexpected(platform::last_os_error());
    }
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

std::string join_components(const std::vector<std::string>& components, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            out += '/';
        }
        out += components[i];
    }
    return out;
}

Error symlink_refusal(const std::string& destination, const std::string& relative) {
    return Error(fmt::format("refusing to write through symbolic link {}",
                             qor::quoted(platform::join(destination, relative))));
}

bool is_symlink_at(int dir_fd, const std::string& name) {
    struct stat st{};
    return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating as needed) the directory made of the first `count`
// components below `root`, one level at a time, never through a link.
Result<UniqueFd> open_directory_chain(int root, const std::string& destination,
                                      const std::vector<std::string>& components, std::size_t count) {
    UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) {
        return std::unexpected(platform::last_os_error());
    }
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& name = components[i];
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(current.get(), name.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(platform::last_os_error());
            }
            fd = ::openat(current.get(), name.c_str(), kFlags);
        }
        if (fd < 0) {
            const int saved = errno;
            if (is_symlink_at(current.get(), name)) {
                return std::unexpected(symlink_refusal(destination, join_components(components, i + 1)));
            }
            return std::unexpected(platform::os_error(saved));
        }
        current.reset(fd);
    }
    return current;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(platform::last_os_error());
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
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

// Every directory from the destination down to the one holding the entry.
void add_to_flush(platform::FlushSet* flush, const std::string& destination,
                  const std::vector<std::string>& components, bool is_directory) {
    if (flush == nullptr) {
        return;
    }
    flush->add_directory(destination);
    const std::size_t directories = is_directory ? components.size() : components.size() - 1;
    for (std::size_t i = 1; i <= directories; ++i) {
        flush->add_directory(platform::join(destination, join_components(components, i)));
    }
    if (!is_directory) {
        flush->add_file(platform::join(destination, join_components(components, components.size())));
    }
}

Result<void> copy_entry(zip_t* archive, zip_uint64_t index, int out_fd) {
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
        auto written = write_all(out_fd, buf, static_cast<std::size_t>(n));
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

Result<void> unpack_entry(zip_t* archive, zip_uint64_t index, int root, const std::string& destination,
                          platform::FlushSet* flush) {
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

    if (ends_with_separator(stored)) {
        auto dir = open_directory_chain(root, destination, components, components.size());
        if (!dir) {
            return std::unexpected(dir.error());
        }
        add_to_flush(flush, destination, components, true);
        return {};
    }
    if (components.empty()) {
        // Nothing but the destination itself is left of the name.
        return std::unexpected(platform::os_error(EISDIR));
    }
    auto parent = open_directory_chain(root, destination, components, components.size() - 1);
    if (!parent) {
        return std::unexpected(parent.error());
    }
    auto out = create_file(parent->get(), components.back());
    if (!out) {
        return std::unexpected(out.error());
    }
    add_to_flush(flush, destination, components, false);
    return copy_entry(archive, index, out->get());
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
    auto archive = open_archive(archive_path);
    if (!archive) {
        return std::unexpected(archive.error());
    }
    UniqueFd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) {
        return std::unexpected(platform::last_os_error());
    }
    const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto unpacked =
            unpack_entry(archive->get(), static_cast<zip_uint64_t>(i), root.get(), destination, flush);
        if (!unpacked) {
            return unpacked;
        }
    }
    return {};
}

}  // namespace qor::install
