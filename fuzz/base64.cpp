// Base64: decoding any text fails cleanly or gives bytes whose encoding
// decodes to the same bytes; encoding any bytes round-trips.
#include "core/base64.hpp"

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = qor::fuzz::text(data, size);
    if (auto decoded = qor::base64::decode(input)) {
        auto again = qor::base64::decode(qor::base64::encode(*decoded));
        QOR_FUZZ_CHECK(again.has_value() && *again == *decoded);
    }
    auto round = qor::base64::decode(qor::base64::encode(input));
    QOR_FUZZ_CHECK(round.has_value() && *round == input);
    return 0;
}
