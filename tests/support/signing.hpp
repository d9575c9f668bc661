// Keys and signatures made by the real minisign and openssl command-line
// tools, for tests of manifest verification. Every helper throws on a tool
// failure, so a broken fixture stops the test loudly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace qor::test {

// Runs a program found through PATH; throws unless it exits with 0.
std::string run_tool(const std::string& name, const std::vector<std::string>& args);

// A minisign key pair generated with `minisign -G -W`.
struct MinisignKey {
    std::string public_file;
    std::string secret_file;
    std::string entry;  // the key line of the public key file: a `public_keys` entry
};
MinisignKey make_minisign_key(const TempDir& dir, const std::string& name);
// The .minisig text for `payload` (pre-hashed; legacy "Ed" with `-l`).
std::string minisign_sign(const TempDir& dir, const MinisignKey& key, std::string_view payload,
                          bool legacy = false);

// An ECDSA P-256 key made with `openssl ecparam`.
struct EcdsaKey {
    std::string private_file;
    std::string entry;  // "ecdsa:" + base64 of the 65-byte uncompressed point
};
EcdsaKey make_ecdsa_key(const TempDir& dir, const std::string& name);
// DER signature of `payload` from `openssl dgst -sha256 -sign`.
std::string ecdsa_sign(const TempDir& dir, const EcdsaKey& key, std::string_view payload);

// A self-signed P-256 certificate; `key_file` reuses an existing key (a
// re-issued certificate for the same key).
struct CmsSigner {
    std::string key_file;
    std::string cert_file;
    std::string cert_der;
    std::string entry;  // "pivit:" + base64 of the DER certificate
};
CmsSigner make_cms_signer(const TempDir& dir, const std::string& name, const std::string& key_file = "");

struct CmsOptions {
    std::vector<const CmsSigner*> extra_signers;  // more SignerInfos
    std::vector<std::string> extra_cert_files;    // more certificates, not signers
    bool no_attributes = false;                   // -noattr
    bool no_certs = false;                        // -nocerts
};
// Detached DER ContentInfo from `openssl cms -sign -binary`.
std::string cms_sign(const TempDir& dir, const CmsSigner& signer, std::string_view payload,
                     const CmsOptions& options = {});

}  // namespace qor::test

#include <optional>

#include "config/config.hpp"
#include "config/pubkey.hpp"

namespace qor::test {

// A public_keys entry decoded; a bad entry throws.
[[nodiscard]] config::Pubkey public_key(const std::string& entry);

// A configuration whose persistent directory is `dir` and which trusts
// `keys` (public_keys entries).
class TrustConfig {
public:
    struct Options {
        std::optional<bool> skip_signature;
        bool anti_rollback_enable = false;
    };
    TrustConfig(const TempDir& dir, const std::vector<std::string>& entries, Options options);
    TrustConfig(const TempDir& dir, const std::vector<std::string>& entries)
        : TrustConfig(dir, entries, Options{}) {}

    [[nodiscard]] const config::Config& config() const { return config_; }

private:
    config::Config config_;
};

}  // namespace qor::test
