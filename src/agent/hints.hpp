// Lines that tell the operator what a fixed message cannot: which file was
// involved and what to change.
#pragma once

#include "config/config.hpp"
#include "core/error.hpp"

namespace qor::agent {

// With a local `manifest_url` (or `install` path), logs at error level which
// file was refused and why: the fixed message's hint about the network and
// the enrolment token does not apply to a local file. Nothing otherwise.
void explain_local_manifest_refusal(const config::Config& config, const Error& cause);

}  // namespace qor::agent
