#include "platform/exit.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/fs.hpp"

namespace qor::platform {

void exit_process(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

Result<void> reboot_device() {
    return fail(std::string("not implemented: No image update support on ") + std::string(os_name()));
}

}  // namespace qor::platform
