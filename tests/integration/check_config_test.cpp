// qor-manifest check-config and attach's refusal of files that are not
// signatures, run as a user runs them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base64.hpp"
#include "support/json_text.hpp"
#include "support/process.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor {
namespace {

// Runs the real qor-manifest binary, whose path the build supplies as QOR_MANIFEST_TOOL, and
// returns its exit status, stdout and stderr. A non-zero status is a result for the test to check
// and not a failure here.
test::ProcessResult tool(const std::vector<std::string>& args) {
    return test::run_process(QOR_MANIFEST_TOOL, args);
}

using test::json_string;
using test::json_strings;

// Members of a configuration, each value as JSON text; nullopt in a patch
// removes the member.
using Members = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Every test gets its own temporary directory and a fresh minisign key. check() turns a small
// patch into a complete configuration file and runs the tool on it, so a test states just what
// differs from a configuration that passes.
class CheckConfig : public ::testing::Test {
protected:
    // A clean local-only configuration with `patch` applied.
    test::ProcessResult check(const Members& patch) const {
        // Values are spliced into the file verbatim, so a string must carry its own JSON quotes:
        // R"("local")" becomes "local", while "true" stays a boolean. The key used in public_keys
        // is the fixture's member.
        Members config = {
            {"persistent_directory", json_string(dir.file("data"))},
            {"name", R"("d")"},
            {"public_keys", json_strings({key.entry})},
            {"manifest_url", R"("release.json")"},
            {"device_id", R"("local")"},
            {"device_token", R"("local")"},
            {"device_certificate_pem", R"("")"},
            {"device_private_key_pem", R"("")"},
            {"disable_reporting", "true"},
            {"single_check", "true"},
        };
        // Entries apply in order. A name already present has its value replaced in place, also by
        // nullopt, which leaves an empty slot that the writer below skips. An unknown name is
        // appended, which is how misspelt or unknown keys get into the file. Within both loops key
        // is the member name and hides the fixture's signing key.
        for (const auto& [key, value] : patch) {
            const auto same = [&key](const auto& m) { return m.first == key; };
            const auto found = std::find_if(config.begin(), config.end(), same);
            if (found == config.end()) {
                config.emplace_back(key, value);
            } else {
                found->second = value;
            }
        }
        // The opening brace is written with the first member that has a value and a comma before
        // each later one, so removed members leave no stray commas. At least one member must keep
        // its value, or the brace would be missing.
        std::string text;
        for (const auto& [key, value] : config) {
            if (value) {
                text += (text.empty() ? "{" : ",") + json_string(key) + ":" + *value;
            }
        }
        // The file name is the same on each call, so a case replaces the configuration of the case
        // before it. The closing brace is added here.
        return tool({"check-config", dir.write("config.json", text + "}")});
    }

    // Must stay above key: members are initialised in declaration order, and the key files are
    // created inside this directory.
    test::TempDir dir;
    test::MinisignKey key = test::make_minisign_key(dir, "release");
};

// One row of the table below: a patch, the expected exit status and fragments of stdout. An empty
// findings list checks the status alone.
struct Case {
    const char* what;
    Members patch;
    int exit_code;
    std::vector<std::string> findings;  // each must appear in the output
};

// Each row starts again from the full default configuration, so rows do not depend on one another.
// The expected statuses follow the worst finding: 0 with none or just notes, 1 with warnings, 2
// with an error or a refusal by the agent itself.
TEST_F(CheckConfig, FindingsAndExitStatus) {
    const auto ec = test::make_ecdsa_key(dir, "ec");
    // substr(6) drops the "ecdsa:" prefix, leaving the base64 of the raw 65-byte point: 0x04, then
    // 32 bytes of X and 32 of Y. The compressed case takes X with point.substr(1, 32) and puts
    // 0x02 in front, which gives the 33 bytes named in its finding.
    const std::string point = *base64::decode(ec.entry.substr(6));
    // The prefix is 26 bytes long, so with the 65-byte point behind it the entry decodes to the 91
    // bytes that the finding reports.
    const std::string spki_prefix =
        *base64::decode("MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgA=");  // DER SubjectPublicKeyInfo of P-256
    const auto signer = test::make_cms_signer(dir, "cms");
    // Used in two wrong ways below: wrapped in base64 once more, and pasted as it is after
    // "pivit:". The two mistakes produce different messages.
    const std::string pem_cert = test::read_file(signer.cert_file);

    // The arguments are evaluated while the table is built, so plain-file exists before the first
    // case runs, whereas absent-info.json is named but never written. The off-curve case uses 0x04
    // and 64 bytes of 0x01, which has the right length and form and can fail on the curve check
    // alone.
    const Case cases[] = {
        {"clean local-only", Members{}, 0, {"configuration OK"}},
        {"ecdsa and pivit keys", {{"public_keys", json_strings({key.entry, ec.entry, signer.entry})}}, 0, {}},
        {"key typo",
         {{"anti_rollback_enabled", "true"}},
         1,
         {"warning: anti_rollback_enabled: unknown key; did you mean anti_rollback_enable?", "1 warning(s)"}},
        {"unrelated unknown key",
         {{"colour", R"("blue")"}},
         1,
         {"warning: colour: unknown key, ignored by the agent"}},
        {"duration with a unit",
         {{"polling_interval_s", R"("5m")"}},
         2,
         {"error: polling_interval_s: \"5m\" is not a number of whole seconds; for 5m write \"300\"",
          "the agent refuses it: can't parse configuration file: invalid digit found in string"}},
        {"duration as a number",
         {{"network_timeout", "30"}},
         2,
         {"error: network_timeout: a number; write it as a string of whole seconds, \"30\""}},
        {"ecdsa DER public key instead of the point",
         {{"public_keys", json_strings({"ecdsa:" + base64::encode(spki_prefix + point)})}},
         2,
         {"error: public_keys[0]: ecdsa: 91 bytes, the whole DER public key"}},
        {"ecdsa compressed point",
         {{"public_keys",
           json_strings({key.entry, "ecdsa:" + base64::encode("\x02" + point.substr(1, 32))})}},
         2,
         {"error: public_keys[1]: ecdsa: 33 bytes starting with 0x02"}},
        {"ecdsa point off the curve",
         {{"public_keys", json_strings({"ecdsa:" + base64::encode("\x04" + std::string(64, '\x01'))})}},
         2,
         {"error: public_keys[0]: ecdsa: not a point on the P-256 curve"}},
        {"pivit certificate in PEM",
         {{"public_keys", json_strings({"pivit:" + base64::encode(pem_cert)})}},
         2,
         {"error: public_keys[0]: pivit: the certificate is PEM"}},
        {"minisign .pub file pasted whole",
         {{"public_keys", json_strings({test::read_file(key.public_file)})}},
         2,
         {"error: public_keys[0]: invalid eddsa signing key; use only the second line"}},
        {"no credentials, no enrolment token",
         {{"device_id", std::nullopt},
          {"device_token", std::nullopt},
          {"device_certificate_pem", std::nullopt},
          {"device_private_key_pem", std::nullopt}},
         2,
         {"No enrollment token specified", "\"disable_reporting\": true and \"single_check\": true"}},
        {"half the credentials",
         {{"device_certificate_pem", std::nullopt}, {"device_private_key_pem", std::nullopt}},
         2,
         {"error: credentials: 2 of device_id, device_token"}},
        {"enrolment at the example address of an unconfigured build",
         {{"device_id", std::nullopt},
          {"device_token", std::nullopt},
          {"device_certificate_pem", std::nullopt},
          {"device_private_key_pem", std::nullopt},
          {"device_enrollment_token", R"("t")"},
          {"manifest_url", std::nullopt}},
         2,
         {"note: credentials: the first start enrols at https://",
          "error: device API: https://device.morvane.example/api/v1/ is the example address"}},
        {"local manifest with reporting on",
         {{"disable_reporting", std::nullopt}, {"metadata_path", R"("/etc/hosts")"}},
         1,
         {"warning: disable_reporting: manifests come from a local file", "warning: metadata_path:",
          "warning: device API: https://device.morvane.example/api/v1/ is the example", "3 warning(s)"}},
        {"repository example placeholder",
         {{"persistent_directory", R"("@WORK@/state")"}},
         2,
         {"error: persistent_directory: still the example's placeholder \"@WORK@/state\""}},
        {"placeholder in a list",
         {{"public_keys", json_strings({key.entry, "REPLACE-WITH-RELEASE-PUBLIC-KEY"})}},
         2,
         {"error: public_keys[1]: still the example's placeholder \"REPLACE-WITH-RELEASE-PUBLIC-KEY\""}},
        {"persistent directory under a file",
         {{"persistent_directory", json_string(dir.write("plain-file", "") + "/state")}},
         2,
         {"error: persistent_directory: \"" + dir.file("plain-file") +
          "\" is in the way and is not a directory"}},
        {"metadata file missing",
         {{"metadata_path", json_string(dir.file("absent-info.json"))}},
         1,
         {"warning: metadata_path: \"" + dir.file("absent-info.json") + "\" does not exist"}},
        {"polling without a pause",
         {{"polling_interval_s", R"("0")"}},
         1,
         {"warning: polling_interval_s: \"0\": the agent polls again at once"}},
        {"pivit certificate pasted as PEM",
         {{"public_keys", json_strings({"pivit:" + pem_cert})}},
         2,
         {"error: public_keys[0]: ",
          "pivit: holds PEM text; the entry is base64 of the certificate's DER form"}},
        {"polling instead of one check",
         {{"single_check", std::nullopt}},
         0,
         {"note: the agent keeps running"}},
        {"agent's own refusal",
         {{"name", std::nullopt}},
         2,
         {"Unable to find 'name' in config or identity file"}},
        {"package example placeholder",
         {{"name", R"("REPLACE-WITH-DEVICE-NAME")"}},
         2,
         {"error: name: still the example's placeholder"}},
        {"bootloader mode without its parts",
         {{"bootloader", R"("custom")"}},
         2,
         {"note: bootloader: Custom", "error: bootloader: part_a and part_b are both required"}},
    };
    for (const Case& c : cases) {
        // Puts the row's name into every failure message below it.
        SCOPED_TRACE(c.what);
        const auto r = check(c.patch);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        // Findings are looked for in stdout, because the report is the tool's normal output.
        // EXPECT lets the remaining fragments and rows run after a mismatch.
        for (const std::string& finding : c.findings) {
            EXPECT_NE(r.out.find(finding), std::string::npos) << "missing: " << finding << "\n" << r.out;
        }
    }
}

// Covers the command line of several subcommands. Help and version go to stdout with status 0, and
// a missing argument is reported on stderr with status 2.
TEST_F(CheckConfig, HelpVersionAndMissingArguments) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // found in stdout
        std::string err;  // found in stderr
    };
    // The version row joins QOR_VERSION with its neighbours as adjacent literals, so the macro
    // must expand to a string literal.
    const Case cases[] = {
        {{"check-config", "--help"}, 0, "qor-manifest check-config CONFIG", ""},
        {{"status", "--help"}, 0, "qor-manifest status --config CONFIG", ""},
        {{"--version"}, 0, "qor-manifest " QOR_VERSION "\n", ""},
        {{"check-config"}, 2, "", "qor-manifest: check-config: missing CONFIG"},
        {{"payload"}, 2, "", "qor-manifest: payload: missing MANIFEST"},
        {{"attach", "m.json"}, 2, "", "qor-manifest: attach: missing SIGFILE"},
        {{"verify", "m.json"}, 2, "", "qor-manifest: verify: missing --config CONFIG"},
        {{"status"}, 2, "", "qor-manifest: status: missing --config CONFIG"},
        {{"status", "--config"}, 2, "", "status: --config needs the configuration file after it"},
    };
    for (const Case& c : cases) {
        // Labels the row with its first two arguments, for example "attach m.json". Each row needs
        // at least one argument for args[0].
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const auto r = tool(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        // Searching for an empty string succeeds at position 0, so a row with an empty out or err
        // asserts nothing about that stream.
        EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

TEST_F(CheckConfig, UnreadableOrInvalidFile) {
    EXPECT_EQ(tool({"check-config", dir.file("absent.json")}).exit_code, 2);
    // The JSON stops after the colon, so parsing fails at the end of input. The refusal is
    // expected in stdout, like any other finding.
    const auto r = tool({"check-config", dir.write("bad.json", "{\"name\":")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.out.find("error: the agent refuses it: can't parse configuration file: "), std::string::npos)
        << r.out;
}

// Two plausible wrong files are offered as the signature: the public key and the manifest itself.
// Both must end with status 1, unlike the status 2 of a missing argument.
TEST_F(CheckConfig, AttachRefusesAFileThatIsNotASignature) {
    const std::string manifest =
        dir.write("release.json", R"({"id":"r","ts":"t","version":1,"name":"n","signature":"","files":[]})");
    const std::string out = dir.file("signed.json");
    const auto pub = tool({"attach", manifest, key.public_file, "-o", out});
    EXPECT_EQ(pub.exit_code, 1);
    EXPECT_NE(pub.err.find(key.public_file + " is not a signature"), std::string::npos) << pub.err;
    EXPECT_NE(pub.err.find("this is a minisign public key"), std::string::npos) << pub.err;
    // The refusal has to come before the output is written, so that no half-made signed manifest
    // is left behind.
    EXPECT_FALSE(std::filesystem::exists(out));

    // There is no -o here, and the general message is enough, since a manifest gets no specific
    // hint such as the one for a public key.
    const auto text = tool({"attach", manifest, manifest});
    EXPECT_EQ(text.exit_code, 1);
    EXPECT_NE(text.err.find("is not a signature"), std::string::npos) << text.err;
}

}  // namespace
}  // namespace qor
