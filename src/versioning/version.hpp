// The version decision: whether a verified manifest is to be installed,
// judged by release numbers only (installed, last attempted, new).
#pragma once

#include "core/error.hpp"
#include "manifest/manifest.hpp"

namespace qor::versioning {

enum class Decision { Install, NothingToDo };

// Reads manifest.current and manifest.tentative; logs each decision at error
// level (target qor::versioning). The only error is "invalid release -
// downgrades not allowed", after BlockedDowngrade has been recorded.
[[nodiscard]] Result<Decision> check_version(const manifest::Manifest& manifest);

}  // namespace qor::versioning
