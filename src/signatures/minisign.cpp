// Minisign signatures: four lines of text; only the pre-hashed "ED" form
// (Ed25519 over BLAKE2b-512 of the payload) verifies.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "signatures/kinds.hpp"
#include "signatures/openssl.hpp"

namespace qor::signatures {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// The decoded second line: 2 bytes of algorithm, 8 of key identifier and 64 of signature, 74 in
// all.
constexpr std::size_t kSignatureLineBytes = 74;
constexpr std::size_t kGlobalSignatureBytes = 64;

struct MinisignSignature {
    std::string algorithm;  // 2 bytes
    std::string key_id;     // 8 bytes
    std::string signature;  // 64 bytes
    std::string trusted_comment;
    std::string global_signature;  // 64 bytes
};

// Splits at LF, dropping a CR just before it; stops after `count` lines.
std::vector<std::string_view> split_lines(std::string_view text, std::size_t count) {
    // The views point into text, so they must not outlive it. "a\r\nb" gives "a" and "b"; a final
    // LF adds no empty line, and a CR at the very end without an LF is kept.
    std::vector<std::string_view> lines;
    while (lines.size() < count && !text.empty()) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        text = lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
    }
    return lines;
}

Result<MinisignSignature> decode(std::string_view text) {
    const auto invalid = [] { return fail("failed to decode signature", Error("Invalid encoding")); };
    // Anything after the fourth line is ignored, and the first line has to exist but its content
    // is not checked.
    const auto lines = split_lines(text, 4);
    if (lines.size() < 4) {
        return invalid();
    }
    auto sig = base64::decode(lines[1]);
    if (!sig || sig->size() != kSignatureLineBytes) {
        return invalid();
    }
    MinisignSignature out;
    out.algorithm = sig->substr(0, 2);
    // The older "Ed" form decodes too, so that verify_minisign can compare the key identifier
    // first and then refuse the form with a message of its own.
    if (out.algorithm != "ED" && out.algorithm != "Ed") {
        return fail("failed to decode signature", Error("Unsupported algorithm"));
    }
    out.key_id = sig->substr(2, 8);
    out.signature = sig->substr(10);
    const std::string_view comment = lines[2];
    // The prefix has 17 characters, so a line holding just the prefix passes and gives an empty
    // trusted comment.
    if (comment.size() <= 16 || !comment.starts_with(kTrustedPrefix)) {
        return invalid();
    }
    out.trusted_comment = std::string(comment.substr(kTrustedPrefix.size()));
    auto global = base64::decode(lines[3]);
    if (!global || global->size() != kGlobalSignatureBytes) {
        return invalid();
    }
    out.global_signature = std::move(*global);
    return out;
}

Result<std::string> blake2b512(std::string_view data) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1) {
        ERR_clear_error();
        return fail("Invalid signature");
    }
    return std::string(reinterpret_cast<const char*>(digest.data()), size);
}

}  // namespace

Result<void> verify_minisign(const config::EdDsaPubkey& key, std::string_view payload,
                             std::string_view blob) {
    if (!is_utf8(blob)) {
        return fail("utf8 decode error");
    }
    auto sig = decode(blob);
    if (!sig) {
        return std::unexpected(std::move(sig.error()));
    }
    // Compared before any cryptography, so a signature made with another key is reported as such
    // and not as an invalid one.
    if (sig->key_id !=
        std::string_view(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size())) {
        return fail("Unexpected key identifier");
    }
    if (sig->algorithm != "ED") {
        return fail("Unexpected algorithm");
    }
    ossl::Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    auto digest = blake2b512(payload);
    if (!pkey || !digest) {
        ERR_clear_error();
        return fail("Invalid signature");
    }
    // The global signature covers the 64 raw signature bytes followed by the comment without its
    // prefix. Both checks below must pass: the first ties the signature to the payload, the second
    // ties the trusted comment to that signature.
    const std::string global_data = sig->signature + sig->trusted_comment;
    if (!ossl::digest_verify(pkey.get(), nullptr, *digest, sig->signature) ||
        !ossl::digest_verify(pkey.get(), nullptr, global_data, sig->global_signature)) {
        return fail("Invalid signature");
    }
    return {};
}

}  // namespace qor::signatures
