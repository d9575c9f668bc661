// `read_manifest` as the agent runs it, with one configured key of the kind
// named by QOR_FUZZ_KEY (fuzz/keys/<kind>.txt holds its `public_keys` entry;
// the seeds include manifests that key really signed).
#include "config/config.hpp"
#include "config/pubkey.hpp"
#include "fuzz_common.hpp"
#include "manifest/read.hpp"

namespace {

qor::config::Config& fuzz_config() {
    static qor::config::Config config;
    return config;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qor::fuzz::quiet();
    qor::config::Config& config = fuzz_config();
    config.persistent_directory = "/nonexistent/morvane-persist";
    config.name = "fuzz";
    config.public_keys.push_back(qor::fuzz::fixed_key(QOR_FUZZ_KEY));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto manifest = qor::manifest::read_manifest(fuzz_config(), qor::fuzz::text(data, size));
    if (manifest) {
        QOR_FUZZ_CHECK(!manifest->info().path.has_value());
        QOR_FUZZ_CHECK(!manifest->info().signature.empty());
    }
    return 0;
}
