#include "agent/agent.hpp"

#include "backend/enroll.hpp"
#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/log.hpp"

namespace qor::agent {

Error run_agent() {
    auto state = config::init_state(&backend::enroll);
    if (!state) {
        return std::move(state.error());
    }
    QOR_INFO("qor", "Identity (name: {})", config::config().name);
    return Error("update cycle not available yet");
}

}  // namespace qor::agent
