// The agent's start-up sequence and polling loop.
#pragma once

#include "core/error.hpp"

namespace qor::agent {

// Runs the agent with the published configuration. Returns only with an
// error of the start-up sequence.
[[nodiscard]] Error run_agent();

}  // namespace qor::agent
