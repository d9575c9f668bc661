#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>

#include "core/json.hpp"

namespace qor::platform {
namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

Result<void> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_os_error());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string parent_of(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

Error os_error(int code) {
    // Linux strerror texts match what users see from other tools.
    return Error(fmt::format("{} (os error {})", std::strerror(code), code));
}

Error last_os_error() { return os_error(errno); }

Result<std::string> read_file(const std::string& path) {
    Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (f.fd < 0) {
        return std::unexpected(last_os_error());
    }
    std::string out;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(last_os_error());
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

Result<std::string> read_text_file(const std::string& path) {
    auto bytes = read_file(path);
    if (bytes && !json::is_utf8(*bytes)) {
        return fail("stream did not contain valid UTF-8");
    }
    return bytes;
}

Result<void> write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode) {
    std::random_device rd;
    const std::string tmp = fmt::format("{}.tmp{:08x}", path, rd());
    {
        Fd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
        if (f.fd < 0) {
            return std::unexpected(last_os_error());
        }
        auto written = write_all(f.fd, bytes);
        if (written && ::fsync(f.fd) != 0) {
            written = std::unexpected(last_os_error());
        }
        if (!written) {
            ::unlink(tmp.c_str());
            return written;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        Error e = last_os_error();
        ::unlink(tmp.c_str());
        return std::unexpected(std::move(e));
    }
    // Make the rename itself durable; a failure here changes nothing already visible.
    Fd dir(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.fd >= 0) {
        ::fsync(dir.fd);
    }
    return {};
}

Result<void> create_directories(const std::string& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) {
        return std::unexpected(os_error(ec.value()));
    }
    return {};
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string& base, const std::string& name) {
    if (!name.empty() && name.front() == '/') {
        return name;
    }
    if (base.empty() || base.back() == '/') {
        return base + name;
    }
    return base + "/" + name;
}

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

std::string_view os_name() { return "linux"; }

}  // namespace qor::platform
