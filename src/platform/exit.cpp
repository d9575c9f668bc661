#include "platform/exit.hpp"

#include "platform/fs.hpp"

namespace qor::platform {

Result<void> reboot_device() {
    return fail(std::string("not implemented: No image update support on ") + std::string(os_name()));
}

}  // namespace qor::platform
