// One `public_keys` entry of the configuration.
#include "config/pubkey.hpp"

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto key = qor::config::parse_public_key(qor::fuzz::text(data, size));
    // A refused entry is a normal outcome; for an accepted one, naming and rendering only have to
    // return.
    if (key) {
        static_cast<void>(qor::config::kind_name(*key));
        static_cast<void>(qor::config::to_debug_string(*key));
    }
    return 0;
}
