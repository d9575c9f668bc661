// The agent's start-up sequence and polling loop.
#pragma once

#include "agent/context.hpp"
#include "core/error.hpp"

namespace qor::agent {

// Runs the agent with what `main` built. Returns the process's exit status
// once a single check or `stop_after_download` ends the polling loop, 0 once
// a stop request (SIGTERM, SIGINT) does, or the
// error of the start-up sequence; the caller ends the process.
[[nodiscard]] Result<int> run_agent(const Context& ctx);

}  // namespace qor::agent
