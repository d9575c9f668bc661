// The identity file, read the way start-up reads it: a fixed configuration
// names it, and each input becomes the file's content.
#include "config/config.hpp"
#include "fuzz_common.hpp"

namespace {

// Both are set once by the initializer and kept for the life of the process; every input reuses
// them.
qor::config::Args* g_args = nullptr;
std::string* g_identity = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qor::fuzz::quiet();
    const std::string dir = qor::fuzz::scratch_directory("identity");
    g_identity = new std::string(dir + "/identity.json");
    std::string config_text;
    // The values are pasted between the JSON quotes without escaping, so the directory and the key
    // entry must hold no quote or backslash.
    config_text += R"({"persistent_directory":")" + dir + R"(","name":"fuzz","public_keys":[")";
    config_text += qor::fuzz::key_entry("ecdsa");
    config_text += R"("],"identity_path":")" + *g_identity + R"("})";
    g_args = new qor::config::Args();
    g_args->config = dir + "/config.json";
    // Written once; after this only the identity file changes between inputs.
    qor::fuzz::write_scratch_file(g_args->config, config_text);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qor::fuzz::write_scratch_file(*g_identity, qor::fuzz::text(data, size));
    auto loaded = qor::config::load_config_from(*g_args);
    if (loaded) {
        // An identity is whole or absent: an id without its token, or the reverse, must not be
        // accepted.
        QOR_FUZZ_CHECK(loaded->device_id.has_value() == loaded->device_token.has_value());
        QOR_FUZZ_CHECK(!loaded->name.empty());
        static_cast<void>(qor::config::to_debug_string(*loaded));
    } else {
        QOR_FUZZ_CHECK(!loaded.error().report().empty());
    }
    return 0;
}
