// Manifest text: read or refused cleanly; what is read is written back
// byte-exactly stable, and its signed payload and renderings can be made.
#include "manifest/manifest.hpp"

#include "fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto info = qor::manifest::parse_manifest(qor::fuzz::text(data, size));
    if (!info) {
        return 0;
    }
    static_cast<void>(qor::manifest::to_pretty_string(*info));
    for (const auto& f : info->files) {
        static_cast<void>(qor::manifest::to_debug_string(f));
    }
    if (info->rootfs) {
        static_cast<void>(qor::manifest::to_debug_string(*info->rootfs));
    }
    static_cast<void>(qor::manifest::signed_payload(*info));
    auto written = qor::manifest::serialize_manifest(*info);
    if (!written) {
        return 0;
    }
    auto again = qor::manifest::parse_manifest(*written);
    QOR_FUZZ_CHECK(again.has_value());
    auto rewritten = qor::manifest::serialize_manifest(*again);
    QOR_FUZZ_CHECK(rewritten.has_value() && *rewritten == *written);
    return 0;
}
