#include "platform/partition.hpp"

#include <string>

#include "platform/fs.hpp"

namespace qor::platform {

Result<void> partition_step(std::optional<std::string_view> /*kernel_cmdline*/) {
    return fail("not implemented: No image update support on " + std::string(os_name()));
}

}  // namespace qor::platform
