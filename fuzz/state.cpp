// "state.json": any text is read or refused cleanly; what is read is written
// back in a form that reads to the same state.
#include "config/persist.hpp"
#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qor::config::Persist first;
    // `first` is used only after a successful parse; refused text ends the run here.
    if (!qor::config::parse_state_json(qor::fuzz::text(data, size), first)) {
        return 0;
    }
    auto written = qor::config::serialize_state(first);
    // Whatever the reader accepts, the writer must be able to express.
    QOR_FUZZ_CHECK(written.has_value());
    qor::config::Persist second;
    QOR_FUZZ_CHECK(qor::config::parse_state_json(*written, second).has_value());
    QOR_FUZZ_CHECK(second.device_id == first.device_id && second.device_token == first.device_token);
    QOR_FUZZ_CHECK(second.last_booted_part == first.last_booted_part);
    QOR_FUZZ_CHECK(second.device_certificate_pem == first.device_certificate_pem);
    QOR_FUZZ_CHECK(second.device_private_key_pem == first.device_private_key_pem);
    const auto first_queue = first.nw_reqs.entries();
    const auto second_queue = second.nw_reqs.entries();
    // The sizes must agree before the loop, which indexes both queues by the first one's length.
    // Comparing by position also requires the order of the queued requests to survive.
    QOR_FUZZ_CHECK(second_queue.size() == first_queue.size());
    for (std::size_t i = 0; i < first_queue.size(); ++i) {
        QOR_FUZZ_CHECK(second_queue[i].path == first_queue[i].path);
        QOR_FUZZ_CHECK(second_queue[i].body == first_queue[i].body);
    }
    // Comparing the two texts also covers anything written out that the field checks above do not
    // name.
    auto rewritten = qor::config::serialize_state(second);
    QOR_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
    return 0;
}
