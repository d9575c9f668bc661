// The release author's path end to end: qor-manifest prints the payload, the
// real minisign/openssl sign it, qor-manifest attaches and verifies, and the
// agent's reader accepts the result.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "manifest/read.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

// Takes a release through the manifest tool and real signing programs. The fixture writes this
// manifest to a temporary directory, the payload command prints the bytes to sign, an outside
// program signs them, attach puts the signature into a copy of the manifest, and verify checks
// that copy against the keys of a config file. The order matters, since every step reads a file
// that the one before produced. The last test runs the shell blocks of the documentation on the
// same manifest.
constexpr std::string_view kManifest = R"({
  "id": "2024.05",
  "ts": "2024-05-01T12:00:00Z",
  "version": 12,
  "name": "spring release",
  "signature": "",
  "post_install": "systemctl-restart-app",
  "files": [
    {"name": "app", "install_location": "/opt/app/bin/app", "download_location": "https://cdn/app",
     "hash": "sha256:00", "file_type": null},
    {"name": "motd", "install_location": "/etc/motd", "download_location": "inline://aGVsbG8=", "hash": "h"}
  ],
  "status": null,
  "build_host": "ignored"
})";

class ManifestTool : public ::testing::Test {
protected:
    test::TempDir dir;
    // Uses dir in its initialiser, so it must stay declared after it.
    std::string manifest = dir.write("release.json", kManifest);

    // Hands back the result unchecked, because some tests expect the tool to fail.
    static test::ProcessResult tool(const std::vector<std::string>& args) {
        return test::run_process(QOR_MANIFEST_TOOL, args);
    }

    // Stores the tool's output as captured, since a signature covers exact bytes and even an added
    // line feed would change them. A failed run is recorded but does not stop the test.
    std::string payload_file() const {
        const auto r = tool({"payload", manifest});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return dir.write("payload.bin", r.out);
    }

    // The order of the entries decides the key numbers that verify prints: the first is #0, the
    // second #1. Entries are quoted but not escaped, so they must contain no quotes or
    // backslashes.
    std::string config_with(const std::vector<std::string>& entries) const {
        std::string keys;
        for (const auto& e : entries) {
            keys += (keys.empty() ? "\"" : ",\"") + e + "\"";
        }
        return dir.write("config.json", R"({"persistent_directory":")" + dir.path() +
                                            R"(","name":"d","public_keys":[)" + keys + "]}");
    }

    // Attaches the signature file and returns the signed manifest's path.
    std::string attach(const std::string& signature_file) const {
        const std::string out = dir.file("signed.json");
        // The signature goes into the full manifest, not the payload, because the payload has its
        // download locations emptied and could not be installed from.
        const auto r = tool({"attach", manifest, signature_file, "-o", out});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(test::read_file(out).ends_with("}\n")) << "a text file ends with a line feed";
        return out;
    }
};

TEST_F(ManifestTool, PayloadIsTheCompactManifestWithoutVolatileFields) {
    const auto r = tool({"payload", manifest});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Optional fields absent from the input appear as null, build_host and file_type are dropped,
    // and each download_location is emptied. Two manifests that differ only in where files are
    // fetched therefore have the same payload.
    EXPECT_EQ(
        r.out,
        R"({"comment":null,"id":"2024.05","ts":"2024-05-01T12:00:00Z","version":12,"name":"spring release",)"
        R"("signature":"","pre_install":null,"post_install":"systemctl-restart-app","post_reboot":null,)"
        R"("rootfs":null,"files":[{"name":"app","install_location":"/opt/app/bin/app","download_location":"",)"
        R"("hash":"sha256:00","pre_install":null,"post_install":null},{"name":"motd","install_location":)"
        R"("/etc/motd","download_location":"","hash":"h","pre_install":null,"post_install":null}],)"
        R"("status":null,"path":null})");

    const auto bad = tool({"payload", dir.write("bad.json", R"({"id":"x"})")});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_TRUE(bad.err.starts_with("Error: invalid manifest format\n\nCaused by:\n    missing field `ts`"))
        << bad.err;
    // A missing signature argument is a usage error with status 2, unlike the unreadable manifest
    // above, which gives 1.
    EXPECT_EQ(tool({"attach", manifest}).exit_code, 2);
}

TEST_F(ManifestTool, MinisignReleaseVerifiesWithTheSecondKey) {
    const auto ec = test::make_ecdsa_key(dir, "ec");
    const auto key = test::make_minisign_key(dir, "release");
    const std::string payload = payload_file();
    // With no output name given, minisign writes the signature next to its input with .minisig
    // added, the name attach is given below.
    test::run_tool("minisign", {"-S", "-s", key.secret_file, "-m", payload});
    const std::string signed_manifest = attach(payload + ".minisig");

    // The ECDSA key signed nothing here, so key #0 must fail and verify must go on to #1. The
    // failure is reported on standard error, while standard output holds only the success.
    const auto r = tool({"verify", signed_manifest, "--config", config_with({ec.entry, key.entry})});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "verified with public key #1 type eddsa\n");
    EXPECT_NE(r.err.find("can't verify signature with public key #0 type ecdsa\n"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("signature error\n"), std::string::npos) << r.err;

    // The agent's own reader accepts what the tool wrote.
    test::TrustConfig trust(dir, {key.entry});
    auto read = manifest::read_manifest(trust.config(), test::read_file(signed_manifest));
    ASSERT_TRUE(read) << read.error().report();
    // The payload had this location emptied, so finding it here shows that attach kept the
    // original value.
    EXPECT_EQ(read->info().files.at(1).download_location, "inline://aGVsbG8=");
}

TEST_F(ManifestTool, EcdsaRelease) {
    const auto key = test::make_ecdsa_key(dir, "ec");
    const std::string sig = dir.file("payload.sig");
    test::run_tool("openssl", {"dgst", "-sha256", "-sign", key.private_file, "-out", sig, payload_file()});
    const auto r = tool({"verify", attach(sig), "--config", config_with({key.entry})});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "verified with public key #0 type ecdsa\n");
}

TEST_F(ManifestTool, CmsReleaseAndAPinnedCertificateMismatch) {
    const auto signer = test::make_cms_signer(dir, "release");
    const std::string sig = dir.file("payload.p7s");
    // The -binary option stops openssl from translating line ends before it signs. Without
    // -nodetach the output leaves the payload out, so verify has to rebuild those bytes from the
    // manifest.
    test::run_tool("openssl", {"cms", "-sign", "-binary", "-in", payload_file(), "-signer", signer.cert_file,
                               "-inkey", signer.key_file, "-outform", "DER", "-out", sig});
    const std::string signed_manifest = attach(sig);
    const auto ok = tool({"verify", signed_manifest, "--config", config_with({signer.entry})});
    EXPECT_EQ(ok.exit_code, 0) << ok.err;
    EXPECT_EQ(ok.out, "verified with public key #0 type pivit\n");

    // A second certificate made with the first signer's key file. The refusal below thus comes
    // from comparing certificates, and sharing the key is not enough.
    const auto reissued = test::make_cms_signer(dir, "reissued", signer.key_file);
    const auto refused = tool({"verify", signed_manifest, "--config", config_with({reissued.entry})});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("can't verify signature with public key #0 type pivit\n"), std::string::npos);
    EXPECT_NE(refused.err.find("signer certs mismatch\n"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("Error: invalid signature - could not verify with public keys provided"),
              std::string::npos);
}

// The shell blocks of docs/signing.md, joined per "## " section.
std::map<std::string, std::string> documented_recipes() {
    const std::string doc = test::read_file(std::string(QOR_SOURCE_DIR) + "/docs/signing.md");
    std::map<std::string, std::string> recipes;
    std::string section;
    bool in_block = false;
    std::size_t start = 0;
    while (start < doc.size()) {
        const auto lf = doc.find('\n', start);
        // On a last line without a line feed, lf is npos and the length becomes huge; substr cuts
        // it to what remains.
        const std::string line = doc.substr(start, lf - start);
        start = lf == std::string::npos ? doc.size() : lf + 1;
        // Checked before headings, so a shell comment starting with "## " inside a block stays
        // part of the script.
        if (in_block) {
            in_block = line != "```";
            if (in_block) {
                // Several blocks under one heading add up to one script, and a section without
                // shell lines gets no entry.
                recipes[section] += line + "\n";
            }
        } else if (line.starts_with("## ")) {
            section = line.substr(3);
        } else if (line == "```sh") {
            in_block = true;
        }
    }
    return recipes;
}

TEST_F(ManifestTool, DocumentedRecipesProduceReleasesTheAgentAccepts) {
    const auto recipes = documented_recipes();
    // Without this count, a document whose headings or fences had changed would give an empty map,
    // and the loop would pass without running anything.
    ASSERT_EQ(recipes.size(), 3u);
    const std::string tool_dir = std::filesystem::path(QOR_MANIFEST_TOOL).parent_path().string();
    for (const auto& [section, script] : recipes) {
        // A fresh directory for each recipe, so none can succeed by using keys or signatures left
        // by another.
        test::TempDir work;
        work.write("release.json", kManifest);
        test::ProcessOptions options;
        options.cwd = work.path();
        // The directory of the tool under test comes first, so a recipe that calls it by name does
        // not pick up an installed copy.
        options.env["PATH"] = tool_dir + ":" + std::getenv("PATH");
        // These options end the script at the first failing command, unset variable or failed part
        // of a pipe, so an early error cannot hide behind a later success.
        const auto r = test::run_process("/bin/bash", {"-euo", "pipefail", "-c", script}, options);
        EXPECT_EQ(r.exit_code, 0) << section << "\n" << r.err;
        EXPECT_NE(r.out.find("verified with public key #0 type "), std::string::npos) << section << r.out;
    }
}

}  // namespace
}  // namespace qor
