// A decoded signature blob checked against a fixed payload with the key of
// the kind named by QOR_FUZZ_KEY: minisign text for "eddsa", CMS SignedData
// (DER) for "pivit".
#include "config/pubkey.hpp"
#include "fuzz_common.hpp"
#include "signatures/verify.hpp"

namespace {

qor::config::Pubkey* g_key = nullptr;
std::string* g_payload = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    qor::fuzz::quiet();
    g_key = new qor::config::Pubkey(qor::fuzz::fixed_key(QOR_FUZZ_KEY));
    g_payload = new std::string(qor::fuzz::read_source_file("keys/payload.bin"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto verified = qor::signatures::verify_with_key(*g_key, *g_payload, qor::fuzz::text(data, size));
    if (!verified) {
        QOR_FUZZ_CHECK(!verified.error().message().empty());
    }
    return 0;
}
