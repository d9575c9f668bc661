/*
 * Checks how a signed manifest is accepted and then compared with the installed one. The fixture
 * makes a signing key and builds signed text; the tests put that key in a config and pass text
 * straight to the reader or write it to the manifest file first. Reading parses the text, verifies
 * the signature and checks the size the manifest would have when saved, and loading from a file
 * also sets the path. The delta tests install one manifest, alter a copy and look at which entries
 * remain.
 */
#include "manifest/read.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "config/config.hpp"
#include "core/base64.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor::manifest {
namespace {

class ReadManifest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::TempDir keys_dir;
    // The initialiser uses keys_dir, so that member must stay declared above this one.
    test::EcdsaKey key = test::make_ecdsa_key(keys_dir, "release");

    ManifestInfo base() const {
        ManifestInfo m;
        m.id = "r";
        m.ts = "t";
        m.version = 5;
        m.name = "n";
        m.files.push_back(FileEntry{"a", "/opt/a", "https://x/a", "ha", {}, {}, {}});
        // The doubled slash, the dot and the trailing slash matter: the delta tests expect this
        // location to equal /opt/dir/b/c, yet to be handed on exactly as written.
        m.files.push_back(
            FileEntry{"b", "/opt/dir//b/./c/", "https://x/b", "hb", {}, {}, std::string("archive")});
        m.rootfs = RootfsEntry{"img", "https://x/img", "hi", {}, {}};
        return m;
    }

    // The manifest signed for the test key, as text.
    std::string signed_text(ManifestInfo m) const {
        // The payload is taken while the signature is still empty, but the reader verifies with it
        // filled in, so the payload must not depend on that field. The manifest is a copy, which
        // leaves the caller's unsigned.
        m.signature = base64::encode(test::ecdsa_sign(keys_dir, key, *manifest::signed_payload(m)));
        return *serialize_manifest(m);
    }

    // The name must match what config::manifest_current_path gives for a config on the same dir,
    // or manifest_delta would not find this manifest.
    void install_current(const ManifestInfo& m) const {
        test::write_file(dir.file("manifest.current"), signed_text(m));
    }
};

TEST_F(ReadManifest, VerifiedManifestStartsWithoutAPath) {
    test::TrustConfig trust(dir, {key.entry});
    ManifestInfo m = base();
    m.status = UpdateStatus::FailDownload;
    // This path goes into the text, so an empty path after reading shows that the reader drops it,
    // while the status beside it is kept.
    m.path = dir.file("manifest.current");
    auto read = read_manifest(trust.config(), signed_text(m));
    ASSERT_TRUE(read) << read.error().report();
    EXPECT_EQ(read->info().path, std::nullopt);
    EXPECT_EQ(read->info().status, UpdateStatus::FailDownload);
    EXPECT_EQ(read->info().files.size(), 2u);
}

// A manifest accepted in a compact form grows when the agent writes it out
// whole (every absent command as null, its status and path): it is accepted
// only when that form still reads back, so no saved manifest goes unread.
TEST_F(ReadManifest, AcceptedOnlyWhenItsSavedFormReadsBack) {
    test::TrustConfig trust(dir, {key.entry});
    const auto release_of = [&](std::size_t entries) {
        ManifestInfo m = base();
        m.files.clear();
        for (std::size_t i = 0; i < entries; ++i) {
            // Fixed-width numbers: every entry takes the same bytes.
            const std::string n = fmt::format("{:06}", i);
            // Written out with null commands, an entry takes 124 bytes including its comma. Six
            // digits keep that constant up to number 999999.
            m.files.push_back(FileEntry{"f" + n, "/o/" + n, "u", "h", {}, {}, {}});
        }
        return m;
    };
    // The commands left out, as a release author may write them.
    const auto compact = [](const std::string& full) {
        // The closing brace limits matches to objects that end in two null commands, here the file
        // entries and the rootfs. The manifest's own commands are followed by post_reboot and
        // stay. A match saves 39 bytes and parses to the same values, so the signature still
        // holds.
        const std::string nulls = R"(,"pre_install":null,"post_install":null})";
        std::string text;
        std::size_t from = 0;
        for (auto at = full.find(nulls); at != std::string::npos; at = full.find(nulls, from)) {
            text.append(full, from, at - from).append("}");
            from = at + nulls.size();
        }
        return text.append(full, from);
    };
    // The most entries whose saved form still fits in a manifest file.
    const auto saved_size = [&](std::size_t entries) {
        return serialize_manifest_as(release_of(entries), UpdateStatus::BlockedDowngrade,
                                     config::manifest_tentative_path(trust.config()))
            ->size();
    };
    // Size grows by a fixed step, so subtracting one step from saved_size(1) leaves the fixed
    // part. With a fixed part of 200, a step of 124 and a limit of 1000, low would be 800 / 124 =
    // 6, taking 944 bytes, and 7 would take 1068.
    const std::size_t per_entry = saved_size(2) - saved_size(1);
    const std::size_t low = (kMaxManifestFile - (saved_size(1) - per_entry)) / per_entry;
    const std::size_t high = low + 1;
    ASSERT_LE(saved_size(low), kMaxManifestFile);
    ASSERT_GT(saved_size(high), kMaxManifestFile);

    // Large releases load whole (a tree of many small entries included).
    EXPECT_TRUE(read_manifest(trust.config(), compact(signed_text(release_of(15000)))));
    // saved_size measures an unsigned release, so low itself might not fit once signed. Stopping
    // 100 entries short leaves 12,400 bytes for the signature.
    EXPECT_TRUE(read_manifest(trust.config(), compact(signed_text(release_of(low - 100)))));
    const std::string text = compact(signed_text(release_of(high)));
    // The text passed in is within the limit, so the refusal must come from the size of its
    // written-out form.
    ASSERT_LE(text.size(), kMaxManifestFile);
    auto refused = read_manifest(trust.config(), text);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "invalid manifest format");
    ASSERT_NE(refused.error().cause(), nullptr);
    EXPECT_THAT(refused.error().cause()->message(), testing::StartsWith("written out whole it takes "));
}

TEST_F(ReadManifest, RefusalsAndSkipSignature) {
    ManifestInfo unsigned_manifest = base();
    const std::string unsigned_text = *serialize_manifest(unsigned_manifest);
    {
        test::TrustConfig trust(dir, {key.entry});
        // This text lacks a signature too, but the format error is the one reported, so parsing
        // comes before verification.
        EXPECT_EQ(read_manifest(trust.config(), "{}").error().message(), "invalid manifest format");
        EXPECT_EQ(read_manifest(trust.config(), unsigned_text).error().message(),
                  "invalid signature - could not verify with public keys provided");
    }
    // The option lets an empty signature through. One that is present is still verified: the
    // forged one below covers other bytes and is refused.
    test::TrustConfig trust(dir, {key.entry}, {.skip_signature = true});
    EXPECT_TRUE(read_manifest(trust.config(), unsigned_text));
    ManifestInfo forged = base();
    forged.signature = base64::encode(test::ecdsa_sign(keys_dir, key, "something else"));
    EXPECT_EQ(read_manifest(trust.config(), *serialize_manifest(forged)).error().message(),
              "invalid signature - could not verify with public keys provided");
}

TEST_F(ReadManifest, LoadingAFileVerifiesItAndGivesItThatPath) {
    test::TrustConfig trust(dir, {key.entry});
    const std::string current = config::manifest_current_path(trust.config());
    EXPECT_FALSE(load_manifest_file(trust.config(), ManifestFile::Current));

    test::write_file(current, "\xff\xfe");
    EXPECT_EQ(load_manifest_file(trust.config(), ManifestFile::Current).error().message(),
              "stream did not contain valid UTF-8");

    ManifestInfo tampered = base();
    const std::string text = signed_text(tampered);
    // The new hash has the same length and the text still parses, so it is the signature that no
    // longer matches.
    test::write_file(current, std::string(text).replace(text.find("\"ha\""), 4, "\"hx\""));
    EXPECT_FALSE(load_manifest_file(trust.config(), ManifestFile::Current));

    {
        // Saved with a status and a path, it still verifies.
        ManifestInfo saved = *parse_manifest(text);
        // The signature was made while status and path were empty. Loading must still succeed with
        // both set, so the signed payload has to leave them out, or saving a manifest would make
        // it unreadable.
        saved.path = current;
        saved.status = UpdateStatus::Pass;
        ASSERT_TRUE(save_manifest(Manifest(std::move(saved))).has_value());
    }
    auto loaded = load_manifest_file(trust.config(), ManifestFile::Current);
    ASSERT_TRUE(loaded) << loaded.error().report();
    EXPECT_EQ(loaded->info().path, current);
    EXPECT_EQ(loaded->info().status, UpdateStatus::Pass);
    EXPECT_FALSE(load_manifest_file(trust.config(), ManifestFile::Tentative));
}

TEST_F(ReadManifest, DeltaWithoutAnInstalledManifestIsEverything) {
    test::TrustConfig trust(dir, {key.entry});
    // An installed file that cannot be read counts as no installed manifest, so the delta is the
    // full release and not an error.
    test::write_file(config::manifest_current_path(trust.config()), "not a manifest");
    Manifest next(base());
    const ManifestDelta delta = manifest_delta(trust.config(), next);
    ASSERT_EQ(delta.files.size(), 2u);
    EXPECT_EQ(delta.files[1].install_location, "/opt/dir//b/./c/");
    EXPECT_TRUE(delta.rootfs);
}

TEST_F(ReadManifest, DeltaLeavesOutUnchangedEntries) {
    test::TrustConfig trust(dir, {key.entry});
    struct Case {
        const char* what;
        std::function<void(ManifestInfo&)> change;
        std::vector<std::string> files;
        bool rootfs;
    };
    // An entry is left out when the installed manifest has an equal one at any position. Locations
    // are compared by component: /opt//a/ equals /opt/a, but /opt/x/../a does not, as the parent
    // step is not resolved. An empty command differs from an absent one, and a dropped rootfs
    // leaves nothing to install.
    const Case cases[] = {
        {"identical", [](ManifestInfo&) {}, {}, false},
        {"same path written differently",
         [](ManifestInfo& m) {
             m.files[1].install_location = "/opt/dir/b/c";
             m.files[0].install_location = "/opt//a/";
         },
         {},
         false},
        {"other fields of the release", [](ManifestInfo& m) { m.version = 9, m.comment = "x"; }, {}, false},
        {"new download location",
         [](ManifestInfo& m) { m.files[0].download_location = "https://y/a"; },
         {"a"},
         false},
        {"other directory",
         [](ManifestInfo& m) { m.files[1].install_location = "/opt/dir/b/d"; },
         {"b"},
         false},
        {"parent component counts",
         [](ManifestInfo& m) { m.files[0].install_location = "/opt/x/../a"; },
         {"a"},
         false},
        {"file_type dropped", [](ManifestInfo& m) { m.files[1].file_type.reset(); }, {"b"}, false},
        {"command added", [](ManifestInfo& m) { m.files[0].pre_install = ""; }, {"a"}, false},
        {"entries reordered", [](ManifestInfo& m) { std::swap(m.files[0], m.files[1]); }, {}, false},
        {"new rootfs image", [](ManifestInfo& m) { m.rootfs->hash = "other"; }, {}, true},
        {"no rootfs", [](ManifestInfo& m) { m.rootfs.reset(); }, {}, false},
    };
    const std::string installed = signed_text(base());
    for (const Case& c : cases) {
        // Written anew for each case, because manifest_delta saves the installed manifest back and
        // so changes this file.
        test::write_file(config::manifest_current_path(trust.config()), installed);
        ManifestInfo next_info = base();
        c.change(next_info);
        // Built directly from the struct, so it needs no signature; the installed text does, since
        // it is verified on loading.
        Manifest next(std::move(next_info));
        const ManifestDelta delta = manifest_delta(trust.config(), next);
        std::vector<std::string> names;
        names.reserve(delta.files.size());
        for (const auto& f : delta.files) {
            names.push_back(f.name);
        }
        EXPECT_EQ(names, c.files) << c.what;
        EXPECT_EQ(delta.rootfs.has_value(), c.rootfs) << c.what;
    }
}

TEST_F(ReadManifest, DeltaSavesTheInstalledManifestBack) {
    test::TrustConfig trust(dir, {key.entry});
    ManifestInfo installed = base();
    installed.status = UpdateStatus::Pass;
    // The text installed here has a null path, so a path found afterwards shows that the call
    // rewrote the file.
    install_current(installed);
    Manifest next(base());
    (void)manifest_delta(trust.config(), next);
    // Written back by its owner: now with its own path inside.
    const std::string text = test::read_file(config::manifest_current_path(trust.config()));
    EXPECT_NE(text.find("\"path\":\"" + config::manifest_current_path(trust.config()) + "\""),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace qor::manifest
