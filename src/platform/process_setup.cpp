#include "platform/process_setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace qor::platform {
namespace {

bool is_closed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

void fill_standard_fd(int fd) {
    if (!is_closed(fd)) {
        return;
    }
    // The lowest free descriptor is taken, which is `fd` when the lower ones
    // are open; dup2 covers the rest.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
    }
}

}  // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        fill_standard_fd(fd);
    }
}

}  // namespace qor::platform
