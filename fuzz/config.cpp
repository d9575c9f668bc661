// The configuration file's JSON reader, and the debug rendering of what it
// accepts.
#include "config/config.hpp"

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parsed = qor::config::parse_config_json(qor::fuzz::text(data, size));
    if (parsed) {
        static_cast<void>(qor::config::to_debug_string(*parsed));
    } else {
        QOR_FUZZ_CHECK(!parsed.error().report().empty());
    }
    return 0;
}
