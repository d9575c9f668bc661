#include "support/signing.hpp"

#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "core/base64.hpp"
#include "support/process.hpp"

namespace qor::test {
namespace {

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    }
    throw std::runtime_error(name + " not found in PATH");
}

// A fresh file name inside `dir` for one tool invocation.
std::string scratch(const TempDir& dir, std::string_view stem) {
    static std::atomic<int> counter{0};
    return dir.file(std::string(stem) + "." + std::to_string(counter++));
}

}  // namespace

std::string run_tool(const std::string& name, const std::vector<std::string>& args) {
    const ProcessResult r = run_process(find_program(name), args);
    if (r.exit_code != 0) {
        std::string cmd = name;
        for (const auto& a : args) {
            cmd += " " + a;
        }
        throw std::runtime_error(cmd + " failed: " + r.err + r.out);
    }
    return r.out;
}

MinisignKey make_minisign_key(const TempDir& dir, const std::string& name) {
    MinisignKey key{dir.file(name + ".pub"), dir.file(name + ".key"), ""};
    run_tool("minisign", {"-G", "-W", "-p", key.public_file, "-s", key.secret_file});
    const std::string text = read_file(key.public_file);
    // Second line: the base64 key line.
    const auto first_lf = text.find('\n');
    const auto second_lf = text.find('\n', first_lf + 1);
    key.entry = text.substr(first_lf + 1, second_lf - first_lf - 1);
    return key;
}

std::string minisign_sign(const TempDir& dir, const MinisignKey& key, std::string_view payload, bool legacy) {
    const std::string input = scratch(dir, "payload");
    write_file(input, payload);
    const std::string sig = input + ".minisig";
    std::vector<std::string> args = {"-S", "-s", key.secret_file, "-m", input, "-x", sig};
    if (legacy) {
        args.insert(args.begin() + 1, "-l");
    }
    run_tool("minisign", args);
    return read_file(sig);
}

EcdsaKey make_ecdsa_key(const TempDir& dir, const std::string& name) {
    EcdsaKey key{dir.file(name + ".pem"), ""};
    run_tool("openssl", {"ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key.private_file});
    const std::string spki = dir.file(name + ".pub.der");
    run_tool("openssl", {"ec", "-in", key.private_file, "-pubout", "-outform", "DER", "-out", spki});
    const std::string der = read_file(spki);
    // The public key info ends with the 65-byte uncompressed point.
    key.entry = "ecdsa:" + base64::encode(std::string_view(der).substr(der.size() - 65));
    return key;
}

std::string ecdsa_sign(const TempDir& dir, const EcdsaKey& key, std::string_view payload) {
    const std::string input = scratch(dir, "payload");
    write_file(input, payload);
    const std::string sig = input + ".sig";
    run_tool("openssl", {"dgst", "-sha256", "-sign", key.private_file, "-out", sig, input});
    return read_file(sig);
}

CmsSigner make_cms_signer(const TempDir& dir, const std::string& name, const std::string& key_file) {
    CmsSigner s{key_file.empty() ? dir.file(name + ".key") : key_file, dir.file(name + ".crt"), "", ""};
    std::vector<std::string> args = {"req",   "-x509", "-subj", "/CN=" + name,
                                     "-days", "3650",  "-out",  s.cert_file};
    if (key_file.empty()) {
        for (std::string a : {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout"}) {
            args.push_back(a);
        }
        args.push_back(s.key_file);
    } else {
        args.push_back("-key");
        args.push_back(key_file);
    }
    run_tool("openssl", args);
    const std::string der_file = dir.file(name + ".crt.der");
    run_tool("openssl", {"x509", "-in", s.cert_file, "-outform", "DER", "-out", der_file});
    s.cert_der = read_file(der_file);
    s.entry = "pivit:" + base64::encode(s.cert_der);
    return s;
}

std::string cms_sign(const TempDir& dir, const CmsSigner& signer, std::string_view payload,
                     const CmsOptions& options) {
    const std::string input = scratch(dir, "payload");
    write_file(input, payload);
    const std::string sig = input + ".p7s";
    std::vector<std::string> args = {"cms",      "-sign",   "-binary",        "-in",    input,
                                     "-outform", "DER",     "-out",           sig,      "-md",
                                     "sha256",   "-signer", signer.cert_file, "-inkey", signer.key_file};
    for (const CmsSigner* extra : options.extra_signers) {
        for (const std::string& a :
             {std::string("-signer"), extra->cert_file, std::string("-inkey"), extra->key_file}) {
            args.push_back(a);
        }
    }
    for (const std::string& cert : options.extra_cert_files) {
        args.push_back("-certfile");
        args.push_back(cert);
    }
    if (options.no_attributes) {
        args.push_back("-noattr");
    }
    if (options.no_certs) {
        args.push_back("-nocerts");
    }
    run_tool("openssl", args);
    return read_file(sig);
}

}  // namespace qor::test

namespace qor::test {

TrustConfig::TrustConfig(const TempDir& dir, const std::vector<std::string>& entries, Options options) {
    config::Config& c = config_;
    c.persistent_directory = dir.path();
    c.name = "test-device";
    c.disable_reporting = true;
    c.skip_signature = options.skip_signature;
    c.anti_rollback_enable = options.anti_rollback_enable;
    for (const std::string& entry : entries) {
        c.public_keys.push_back(public_key(entry));
    }
}

config::Pubkey public_key(const std::string& entry) {
    auto key = config::parse_public_key(entry);
    if (!key) {
        throw std::runtime_error("bad key entry " + entry + ": " + key.error().report());
    }
    return std::move(*key);
}

}  // namespace qor::test
