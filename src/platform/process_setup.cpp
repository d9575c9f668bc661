#include "platform/process_setup.hpp"

#include <fcntl.h>
#include <malloc.h>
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
    // Buffers of a large release (its manifest text, saved forms, inline
    // content) are mapped on their own and given back when freed; left to
    // itself the allocator raises this threshold after the first such free
    // and keeps the next ones in its heap, which the process then holds on to.
    ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    // Fixing that threshold leaves the heap's own trim threshold at its
    // 128 KiB default: every file's smaller buffers would then be handed back
    // and faulted in again (ten times the work of a 1000-file update). The
    // allocator pairs twice the mapping threshold with it; between cycles
    // `return_free_memory` gives the rest back.
    ::mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    std::signal(SIGPIPE, SIG_IGN);
    for (int fd = 0; fd <= 2; ++fd) {
        fill_standard_fd(fd);
    }
}

void return_free_memory() {
    ::malloc_trim(0);
}

}  // namespace qor::platform
