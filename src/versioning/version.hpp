// The version decision: whether a verified manifest is to be installed,
// judged by release numbers only (installed, last attempted, new).
#pragma once

#include <cstdint>

#include "config/config.hpp"
#include "manifest/manifest.hpp"

namespace qor::versioning {

// Downgrade: an older release while anti-rollback is on; the caller records
// and refuses it.
enum class Decision { Install, NothingToDo, Downgrade };

// The version in manifest.current, 0 when there is none or it does not
// verify. Loads and verifies the file (its signature lines are logged).
[[nodiscard]] std::uint32_t installed_version(const config::Config& config);

// Reads manifest.current and manifest.tentative; logs the decisions to
// install or not at error level (target qor::versioning). Records nothing.
[[nodiscard]] Decision check_version(const config::Config& config, const manifest::Manifest& manifest);

}  // namespace qor::versioning
