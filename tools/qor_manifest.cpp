// qor-manifest: helps a release author produce a manifest the agent accepts.
//
//   qor-manifest payload MANIFEST                 the exact bytes to sign
//   qor-manifest attach MANIFEST SIGFILE [-o OUT] put the signature file in
//   qor-manifest verify MANIFEST --config CONFIG  check it as the agent would
//   qor-manifest check-config CONFIG              check a configuration
//   qor-manifest status --config CONFIG [--json] [--history]
//                                                 what a device has and does
#include <fmt/format.h>
#include <openssl/ecdsa.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check_config.hpp"
#include "config/config.hpp"
#include "core/base64.hpp"
#include "core/log.hpp"
#include "manifest/manifest.hpp"
#include "manifest/read.hpp"
#include "platform/fs.hpp"
#include "signatures/verify.hpp"
#include "status.hpp"

namespace {

using qor::Result;

constexpr std::string_view kUsage =
    "usage:\n"
    "  qor-manifest payload MANIFEST\n"
    "      print the bytes a release signs (sign them with minisign, openssl dgst or openssl cms)\n"
    "  qor-manifest attach MANIFEST SIGFILE [-o OUT]\n"
    "      store the signature file, base64-encoded, as the manifest's signature;\n"
    "      writes the manifest to OUT, or to standard output\n"
    "  qor-manifest verify MANIFEST --config CONFIG\n"
    "      verify the manifest with the public keys of an agent configuration\n"
    "  qor-manifest check-config CONFIG\n"
    "      check an agent configuration: unknown keys, public keys, credentials, durations;\n"
    "      exit status 0 when clean, 1 with warnings, 2 with errors\n"
    "  qor-manifest status --config CONFIG [--json] [--history]\n"
    "      show the installed release, the release in progress or waiting, queued reports, inhibition,\n"
    "      the device id, resume data and the last failure, from the agent's persistent directory, which\n"
    "      it never writes; --history shows the device's last status changes instead;\n"
    "      exit status 0 when no update is in progress, 1 when one is in progress or waiting, 2 on errors\n"
    "  qor-manifest --version\n"
    "      print the version\n"
    "\n"
    "  COMMAND --help prints this text.\n";

// Command-line mistakes end with exit status 2, while failed() returns 1, so a script can tell a
// wrong call from a rejected file. Lengths are passed because a string_view need not end in a null
// byte.
int usage_error(std::string_view problem) {
    std::fprintf(stderr, "qor-manifest: %.*s\n\n%.*s", static_cast<int>(problem.size()), problem.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return 2;
}

int failed(const qor::Error& error) {
    std::fprintf(stderr, "Error: %s\n", error.report().c_str());
    return 1;
}

// The flush belongs to the check: short output may still sit in the stdio buffer, and a full disk
// would otherwise show only at exit, after the status is chosen.
bool write_stdout(std::string_view bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() && std::fflush(stdout) == 0;
}

Result<qor::manifest::ManifestInfo> read_manifest_file(const std::string& path) {
    auto text = qor::platform::read_text_file(path);
    if (!text) {
        return qor::fail("can't read manifest " + path, std::move(text.error()));
    }
    return qor::manifest::parse_manifest(*text);
}

int payload(const std::string& manifest_path) {
    auto info = read_manifest_file(manifest_path);
    // The conditional carries a read error into the same Result type as the payload, so one test
    // below covers both steps.
    auto bytes =
        info ? qor::manifest::signed_payload(*info) : Result<std::string>(std::unexpected(info.error()));
    if (!bytes) {
        return failed(bytes.error());
    }
    // No line feed is added: the signer must get exactly these bytes, and one more would make a
    // different message to sign.
    return write_stdout(*bytes) ? 0 : 1;
}

// The agent's own decoders tell a signature file from anything else: a key
// that cannot decode the blob fails with a decoding message, one that can
// fails later, on the key or the payload.
bool is_minisign(std::string_view blob) {
    // The default-constructed key and the empty payload only serve to reach the decoder.
    // Recognition rests on the exact wording of the two messages: any other result, success
    // included, counts as minisign, so a message reworded in the verifier must be changed here as
    // well.
    auto r = qor::signatures::verify_with_key(qor::config::EdDsaPubkey{}, "", blob);
    return r || (r.error().message() != "utf8 decode error" &&
                 r.error().message() != "failed to decode signature");
}

bool is_cms(std::string_view blob) {
    auto r = qor::signatures::verify_with_key(qor::config::PivitPubcert{}, "", blob);
    return r || r.error().message() != "failed to parse SignedData";
}

bool is_der_ecdsa(std::string_view blob) {
    const auto* start = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* p = start;
    // d2i_ECDSA_SIG moves p past the structure it decoded, so start is kept to measure from.
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> sig(
        d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(blob.size())), &ECDSA_SIG_free);
    // Bytes left over mean the blob is something else: if 70 bytes of a 72-byte file decode, p
    // stops 2 short of the end and the answer is false.
    return sig && p == start + blob.size();
}

qor::Result<void> check_signature_file(const std::string& path, std::string_view blob) {
    // One matching format is enough. This looks at form alone, since no public key is at hand;
    // whether the signature fits the manifest is for the verify command.
    if (is_minisign(blob) || is_der_ecdsa(blob) || is_cms(blob)) {
        return {};
    }
    std::string hint;
    if (blob.find("minisign public key") != std::string_view::npos) {
        hint = " (this is a minisign public key; sign with minisign -S and attach the .minisig file)";
    } else if (blob.starts_with("-----BEGIN")) {
        hint =
            " (this is PEM text; attach the DER output of openssl dgst -sign or openssl cms -sign -outform "
            "DER)";
    }
    return qor::fail(path +
                     " is not a signature: expected a minisign signature, a DER ECDSA signature or "
                     "a DER CMS SignedData" +
                     hint);
}

// Reading, checking and serializing all come before any output, so a bad signature file leaves OUT
// as it was. OUT may also name the manifest itself, which is in memory by then.
int attach(const std::string& manifest_path, const std::string& signature_path, const std::string& out_path) {
    auto info = read_manifest_file(manifest_path);
    if (!info) {
        return failed(info.error());
    }
    auto signature = qor::platform::read_file(signature_path);
    if (!signature) {
        return failed(
            qor::Error("can't read signature file " + signature_path, std::move(signature.error())));
    }
    if (auto valid = check_signature_file(signature_path, *signature); !valid) {
        return failed(valid.error());
    }
    // The whole file is encoded as it was read, and a signature the manifest already had is
    // replaced.
    info->signature = qor::base64::encode(*signature);
    auto text = qor::manifest::serialize_manifest(*info);
    if (!text) {
        return failed(text.error());
    }
    // A text file ends with a line feed; the agent reads the manifest either way.
    *text += '\n';
    if (out_path.empty()) {
        return write_stdout(*text) ? 0 : 1;
    }
    if (auto written = qor::platform::write_file_atomic(out_path, *text, 0644); !written) {
        return failed(qor::Error("can't write " + out_path, std::move(written.error())));
    }
    return 0;
}

int verify(const std::string& manifest_path, const std::string& config_path) {
    auto config_text = qor::platform::read_text_file(config_path);
    if (!config_text) {
        return failed(qor::Error("can't read configuration " + config_path, std::move(config_text.error())));
    }
    auto config = qor::config::parse_config_json(*config_text);
    if (!config) {
        return failed(qor::Error("can't parse configuration file", std::move(config.error())));
    }
    auto info = read_manifest_file(manifest_path);
    if (!info) {
        return failed(info.error());
    }
    // The verifier's own log lines say which key was tried and why it failed.
    qor::log::set_max_level(qor::log::Level::Info);
    // An unset skip_signature is passed as false, so leaving the option out does not relax the
    // check.
    auto verified =
        qor::manifest::verify_manifest(*info, config->public_keys, config->skip_signature.value_or(false));
    if (!verified) {
        return failed(verified.error());
    }
    // Two layers are told apart: a failed Result was handled above, and an empty optional inside a
    // good one means no key was used. The index counts from 0, so the first key in the
    // configuration prints as #0.
    if (const std::optional<std::size_t>& key = *verified; !key) {
        std::printf("unsigned manifest accepted because skip_signature is true\n");
    } else {
        const std::size_t index = *key;
        const std::string_view kind = qor::config::kind_name(config->public_keys[index]);
        std::printf("verified with public key #%zu type %.*s\n", index, static_cast<int>(kind.size()),
                    kind.data());
    }
    return 0;
}

// Options may come in any order. A second --config falls through to the last branch, because
// config_path is already set, and is reported as unexpected.
int status(const std::vector<std::string>& args) {
    std::string config_path;
    bool json = false;
    bool history = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--json") {
            json = true;
        } else if (args[i] == "--history") {
            history = true;
        } else if (args[i] == "--config" && i + 1 == args.size()) {
            return usage_error("status: --config needs the configuration file after it");
        } else if (args[i] == "--config" && config_path.empty()) {
            // Moves i onto the value so that the loop does not read it as an option: in status
            // --config a.json --json, i goes from 1 to 2 here and the next round sees --json at 3.
            config_path = args[++i];
        } else {
            return usage_error("unexpected argument for status: " + args[i]);
        }
    }
    if (config_path.empty()) {
        return usage_error("status: missing --config CONFIG");
    }
    return qor::tools::status(config_path, json, history);
}

bool is_help(std::string_view arg) {
    return arg == "-h" || arg == "--help";
}

// The positional arguments of each command, so a missing one is named.
constexpr std::pair<std::string_view, std::array<std::string_view, 2>> kArguments[] = {
    {"payload", {"MANIFEST", ""}},
    {"attach", {"MANIFEST", "SIGFILE"}},
    {"verify", {"MANIFEST", ""}},
    {"check-config", {"CONFIG", ""}},
};

// Runs once main has matched no valid form, so it only picks the most fitting message; each path
// returns the 2 of usage_error.
int wrong_arguments(const std::vector<std::string>& args) {
    const std::string& command = args[0];
    const auto* known = std::find_if(std::begin(kArguments), std::end(kArguments),
                                     [&](const auto& entry) { return entry.first == command; });
    if (known == std::end(kArguments)) {
        return usage_error("unknown command " + command);
    }
    if (command == "verify" && std::find(args.begin(), args.end(), "--config") == args.end()) {
        return usage_error("verify: missing --config CONFIG");
    }
    std::size_t positional = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        // An option is skipped together with its value. For attach m -o out, m is counted, i jumps
        // from 2 to 3 over out, and positional ends at 1, which leads to the message that SIGFILE
        // is missing.
        const bool option = args[i] == "--config" || args[i] == "-o";
        i += option ? 1 : 0;
        positional += option ? 0 : 1;
    }
    // Starts at the first name not supplied; the empty strings only pad the one-argument commands.
    // For payload a b the count is 2, so the loop does not run and the unexpected-arguments
    // message follows.
    for (std::size_t i = positional; i < known->second.size(); ++i) {
        if (!known->second[i].empty()) {
            return usage_error(fmt::format("{}: missing {}", command, known->second[i]));
        }
    }
    return usage_error("unexpected arguments for " + command);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        return usage_error("missing command");
    }
    const std::string& command = args[0];
    // Help wins over all other handling, even after an unknown command or among wrong arguments.
    // Starting at begin() + 1 is valid because an empty list has returned above.
    const bool wants_help =
        is_help(command) || command == "help" ||
        std::any_of(args.begin() + 1, args.end(), [](const auto& a) { return is_help(a); });
    if (wants_help) {
        std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
        return 0;
    }
    if (command == "-V" || command == "--version" ||
        std::any_of(args.begin() + 1, args.end(), [](const auto& a) { return a == "--version"; })) {
        std::printf("qor-manifest %s\n", QOR_VERSION);
        return 0;
    }
    if (command == "payload" && args.size() == 2) {
        return payload(args[1]);
    }
    // With three entries there is no -o, and the empty out_path sends the manifest to standard
    // output.
    if (command == "attach" && (args.size() == 3 || (args.size() == 5 && args[3] == "-o"))) {
        return attach(args[1], args[2], args.size() == 5 ? args[4] : std::string());
    }
    if (command == "verify" && args.size() == 4 && args[2] == "--config") {
        return verify(args[1], args[3]);
    }
    // The option may also stand before the manifest; the indexes then swap, with the configuration
    // at 2 and the manifest at 3.
    if (command == "verify" && args.size() == 4 && args[1] == "--config") {
        return verify(args[3], args[2]);
    }
    if (command == "status") {
        return status(args);
    }
    if (command == "check-config" && args.size() == 2) {
        return qor::tools::check_config(args[1]);
    }
    if (command == "verify" && args.size() == 3 && (args[1] == "--config" || args[2] == "--config")) {
        return usage_error("verify: --config needs the configuration file after it");
    }
    // Without this case wrong_arguments would count two positionals, find none missing and blame
    // unexpected arguments.
    if (command == "attach" && args.size() == 4 && args[3] == "-o") {
        return usage_error("attach: -o needs the output file after it");
    }
    return wrong_arguments(args);
}
