// The two process-wide slots and the paths derived from the configuration.
#include "config/config.hpp"
#include "config/persist.hpp"
#include "core/once.hpp"
#include "platform/fs.hpp"

namespace qor::config {
namespace {

OnceSlot<Config>& config_slot() {
    // A function-local static is built on the first call, so code that runs during the static
    // initialisation of another file still finds it constructed.
    static OnceSlot<Config> slot;
    return slot;
}

OnceSlot<Persist>& state_slot() {
    static OnceSlot<Persist> slot;
    return slot;
}

}  // namespace

// The configuration is moved to the heap here, since the slot takes it as a unique_ptr.
Config& publish_config(Config value) {
    return config_slot().set(std::make_unique<Config>(std::move(value)));
}

const Config& config() {
    return config_slot().get();
}

void reset_config_for_tests() {
    config_slot().reset_for_tests();
}

Persist& publish_state(std::unique_ptr<Persist> value) {
    return state_slot().set(std::move(value));
}

Persist& state() {
    return state_slot().get();
}

void reset_state_for_tests() {
    state_slot().reset_for_tests();
}

// The directory is read through config() on each call, so publish_config has to come before this
// function and the two manifest paths below.
std::string state_file_path() {
    return platform::join(config().persistent_directory, "state.json");
}

std::string manifest_current_path() {
    return platform::join(config().persistent_directory, "manifest.current");
}

std::string manifest_tentative_path() {
    return platform::join(config().persistent_directory, "manifest.tentative");
}

}  // namespace qor::config
