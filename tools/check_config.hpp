// `qor-manifest check-config`: reads a configuration with the agent's own
// reader and says what the agent would refuse, silently ignore or do that a
// first user does not expect.
#pragma once

#include <string>

namespace qor::tools {

// Prints one line per finding ("error: ", "warning: ", "note: ") and a
// summary on stdout. Returns 0 (no errors or warnings), 1 (warnings only)
// or 2 (errors).
int check_config(const std::string& path);

}  // namespace qor::tools
