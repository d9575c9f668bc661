/*
 * Restarts flush every file system with sync before the script runs; the image reboot only returns
 * a "not implemented" error.
 */
#include "platform/exit.hpp"

#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace qor::platform {

Result<void> reboot_device() {
    return fail(std::string("not implemented: No image update support on ") + std::string(os_name()));
}

Result<void> restart_device(const std::optional<std::string>& command) {
    ::sync();
    return run_script(command.value_or("reboot"));
}

}  // namespace qor::platform
