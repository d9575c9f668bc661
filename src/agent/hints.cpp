/*
 * Adds one error line that joins the messages of a refusal's cause chain, but only when the
 * configured manifest location parses and is not a URL.
 */
#include "agent/hints.hpp"

#include "core/location.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace qor::agent {

void explain_local_manifest_refusal(const config::Config& config, const Error& cause) {
    if (!config.manifest_url) {
        return;
    }
    auto location = url::parse_location(*config.manifest_url);
    if (!location || location->is_url()) {
        return;
    }
    std::string reasons;
    for (const std::string& message : cause.chain()) {
        // Messages "a" then "b" give "a: b"; the first gets no separator.
        reasons += (reasons.empty() ? "" : ": ") + message;
    }
    QOR_ERROR("qor", "manifest file {} refused (the network and enrolment token are not involved): {}",
              qor::quoted(location->value), reasons);
}

}  // namespace qor::agent
