// What a manifest's signature covers: the signed payload, and which of the
// manifest's fields change it.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "core/base64.hpp"
#include "manifest/read.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor::manifest {
namespace {

ManifestInfo release() {
    ManifestInfo m;
    m.comment = "first";
    m.id = "r1";
    m.ts = "2024-05-01";
    m.version = 7;
    m.name = "release";
    m.pre_install = "prepare";
    m.rootfs = manifest::RootfsEntry{"img", "https://x/img", "ih", {}, {}};
    m.files.push_back(FileEntry{"app", "/opt/app", "https://x/app", "h1", {}, std::string("restart"), {}});
    m.files.push_back(FileEntry{"web", "/srv/web", "inline://x", "h2", {}, {}, std::string("archive")});
    return m;
}

std::string payload_of(const ManifestInfo& m) {
    auto p = signed_payload(m);
    if (!p) {
        throw std::runtime_error(p.error().report());
    }
    return *p;
}

TEST(SignedPayload, BlanksSignatureDownloadLocationsStatusAndPath) {
    ManifestInfo m = release();
    m.signature = "c2ln";
    m.status = UpdateStatus::Pass;
    m.path = "/var/lib/manifest.current";
    EXPECT_EQ(
        payload_of(m),
        R"({"comment":"first","id":"r1","ts":"2024-05-01","version":7,"name":"release","signature":"",)"
        R"("pre_install":"prepare","post_install":null,"post_reboot":null,"rootfs":{"name":"img",)"
        R"("download_location":"","hash":"ih","pre_install":null,"post_install":null},"files":[{"name":)"
        R"("app","install_location":"/opt/app","download_location":"","hash":"h1","pre_install":null,)"
        R"("post_install":"restart"},{"name":"web","install_location":"/srv/web","download_location":"",)"
        R"("hash":"h2","pre_install":null,"post_install":null,"file_type":"archive"}],"status":null,)"
        R"("path":null})");
}

TEST(SignedPayload, WhatEachFieldDoesToTheSignature) {
    test::TempDir dir;
    const auto key = test::make_minisign_key(dir, "release");
    const std::string sig = base64::encode(test::minisign_sign(dir, key, payload_of(release())));
    const std::vector<config::Pubkey> keys = {test::public_key(key.entry)};

    struct Case {
        const char* what;
        std::function<void(ManifestInfo&)> change;
        bool still_verifies;
    };
    const Case cases[] = {
        {"nothing", [](ManifestInfo&) {}, true},
        {"file download_location", [](ManifestInfo& m) { m.files[0].download_location = "https://y/app"; },
         true},
        {"rootfs download_location", [](ManifestInfo& m) { m.rootfs->download_location = "https://y"; },
         true},
        {"status", [](ManifestInfo& m) { m.status = UpdateStatus::Pass; }, true},
        {"path", [](ManifestInfo& m) { m.path = "/elsewhere"; }, true},
        {"hash", [](ManifestInfo& m) { m.files[1].hash = "h3"; }, false},
        {"install_location", [](ManifestInfo& m) { m.files[0].install_location = "/opt/app2"; }, false},
        {"file command", [](ManifestInfo& m) { m.files[0].post_install.reset(); }, false},
        {"manifest command", [](ManifestInfo& m) { m.post_reboot = "reboot"; }, false},
        {"version", [](ManifestInfo& m) { m.version = 8; }, false},
        {"comment", [](ManifestInfo& m) { m.comment.reset(); }, false},
        {"file_type", [](ManifestInfo& m) { m.files[1].file_type.reset(); }, false},
        {"rootfs hash", [](ManifestInfo& m) { m.rootfs->hash = "x"; }, false},
        {"file order", [](ManifestInfo& m) { std::swap(m.files[0], m.files[1]); }, false},
    };
    for (const Case& c : cases) {
        ManifestInfo m = release();
        m.signature = sig;
        c.change(m);
        EXPECT_EQ(verify_manifest(m, keys, false).has_value(), c.still_verifies) << c.what;
    }
}

}  // namespace
}  // namespace qor::manifest
