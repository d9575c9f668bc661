/*
 * Checks signature verification for three kinds of key: minisign, ECDSA and CMS. Keys and
 * signatures are made afresh in a temporary directory, and most refusals come from altering a good
 * signature or signing something else. The tests of single keys go through outcome, which flattens
 * a result into one string, so the exact reason for each refusal is compared. The last tests call
 * verify_signature, which takes the signature as base64, tries a list of keys and logs each
 * attempt.
 */
#include "signatures/verify.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "core/base64.hpp"
#include "support/log_capture.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor::signatures {
namespace {

// Bytes a release author signed.
constexpr std::string_view kPayload = R"({"id":"r1","version":7,"files":[]})";

// The key's failure message with its causes, or "ok".
std::string outcome(const std::string& entry, const std::string& payload, std::string_view blob) {
    auto r = verify_with_key(test::public_key(entry), payload, blob);
    if (r) {
        return "ok";
    }
    std::string out = r.error().message();
    // Causes follow from the outermost inwards, as in "failed to decode signature / Invalid
    // encoding".
    for (const Error* c = r.error().cause(); c != nullptr; c = c->cause()) {
        out += " / " + c->message();
    }
    return out;
}

// The order of the members matters, as they are initialised from top to bottom: the key needs dir,
// and sig needs dir, key and payload.
class Minisign : public ::testing::Test {
protected:
    test::TempDir dir;
    test::MinisignKey key = test::make_minisign_key(dir, "k");
    std::string payload{kPayload};
    std::string sig = test::minisign_sign(dir, key, payload);

    // The signature text with line `index` (0-based) replaced.
    std::string with_line(std::size_t index, const std::string& line) const {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < sig.size()) {
            const auto lf = sig.find('\n', start);
            lines.push_back(sig.substr(start, lf - start));
            // A last line without a newline ends the loop here. The rebuilt text ends every line
            // with a newline, whether or not the original did.
            start = lf == std::string::npos ? sig.size() : lf + 1;
        }
        // at() throws if the signature has no such line, so a wrong index can't go unnoticed.
        lines.at(index) = line;
        std::string out;
        for (const auto& l : lines) {
            out += l + "\n";
        }
        return out;
    }
    // The 0-based line without its newline. The index must exist: past the last newline, find
    // gives npos, and adding 1 wraps round to the start of the text.
    std::string line(std::size_t index) const {
        std::size_t start = 0;
        for (std::size_t i = 0; i < index; ++i) {
            start = sig.find('\n', start) + 1;
        }
        return sig.substr(start, sig.find('\n', start) - start);
    }
    // Line 2 with its decoded bytes edited.
    std::string signature_line_with(const std::function<void(std::string&)>& edit) const {
        // Index 1 is the base64 line holding the algorithm, key identifier and signature, so an
        // edit can hit one field and still leave valid base64.
        std::string bytes = *base64::decode(line(1));
        edit(bytes);
        return base64::encode(bytes);
    }
};

TEST_F(Minisign, RealSignaturesVerifyIncludingCrlf) {
    EXPECT_EQ(outcome(key.entry, payload, sig), "ok");
    std::string crlf;
    for (char c : sig) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_EQ(outcome(key.entry, payload, crlf), "ok");
    // Text after the four lines is ignored and doesn't spoil the signature.
    EXPECT_EQ(outcome(key.entry, payload, sig + "anything after the fourth line\n"), "ok");
}

TEST_F(Minisign, Refusals) {
    const auto other = test::make_minisign_key(dir, "other");
    // Cutting four base64 characters drops three bytes, so the line still decodes but is too
    // short. substr(17) skips "trusted comment: " to put a wrong prefix before the same text. In
    // the decoded line, byte 1 belongs to the algorithm, and byte 20 lies in the signature, after
    // two algorithm and eight key identifier bytes. The rfind case starts before the final newline
    // and so keeps the first three lines. A forged trusted comment fails because the second
    // signature covers it.
    const std::pair<std::string, std::string> cases[] = {
        {test::minisign_sign(dir, key, payload, /*legacy=*/true), "Unexpected algorithm"},
        {test::minisign_sign(dir, other, payload), "Unexpected key identifier"},
        {test::minisign_sign(dir, key, payload + " "), "Invalid signature"},
        {with_line(2, "trusted comment: forged"), "Invalid signature"},
        {with_line(2, "trusted: " + line(2).substr(17)), "failed to decode signature / Invalid encoding"},
        {with_line(2, "trusted comment:"), "failed to decode signature / Invalid encoding"},
        {with_line(1, line(1).substr(4)), "failed to decode signature / Invalid encoding"},
        {with_line(3, line(3).substr(4)), "failed to decode signature / Invalid encoding"},
        {with_line(1, signature_line_with([](std::string& b) { b[1] = 'X'; })),
         "failed to decode signature / Unsupported algorithm"},
        {with_line(1, signature_line_with([](std::string& b) { b[20] ^= 1; })), "Invalid signature"},
        {sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1), "failed to decode signature / Invalid encoding"},
        {"\xff\xfe" + sig, "utf8 decode error"},
    };
    for (const auto& [blob, expected] : cases) {
        EXPECT_EQ(outcome(key.entry, payload, blob), expected) << blob;
    }
}

TEST(Ecdsa, RealSignatureAndRefusals) {
    test::TempDir dir;
    const auto key = test::make_ecdsa_key(dir, "ec");
    const std::string payload{kPayload};
    const std::string der = test::ecdsa_sign(dir, key, payload);
    EXPECT_EQ(outcome(key.entry, payload, der), "ok");
    EXPECT_EQ(outcome(key.entry, payload + "x", der), "signature error");
    EXPECT_EQ(outcome(test::make_ecdsa_key(dir, "other").entry, payload, der), "signature error");
    // Without its first byte the signature no longer starts with the DER sequence tag. It gets the
    // same text as a signature that parses but doesn't match.
    EXPECT_EQ(outcome(key.entry, payload, der.substr(1)), "signature error");
    // The key must be an uncompressed point: the same point compressed is refused.
    const std::string point = *base64::decode(key.entry.substr(6));
    // An uncompressed point is 65 bytes: a prefix, 32 bytes of X and 32 of Y. The compressed form
    // keeps X and puts the parity of Y in the prefix, 2 for even and 3 for odd, which is the
    // lowest bit of byte 64.
    std::string compressed = point.substr(0, 33);
    compressed[0] = (point[64] & 1) != 0 ? '\x03' : '\x02';
    EXPECT_EQ(outcome("ecdsa:" + base64::encode(compressed), payload, der), "signature error");
    // AAAA decodes to three zero bytes, which is no point at all.
    EXPECT_EQ(outcome("ecdsa:AAAA", payload, der), "signature error");
}

// dir comes first because signer is created inside it during initialisation.
class Cms : public ::testing::Test {
protected:
    test::TempDir dir;
    test::CmsSigner signer = test::make_cms_signer(dir, "signer");
    std::string payload{kPayload};
};

TEST_F(Cms, RealDetachedSignatureVerifies) {
    EXPECT_EQ(outcome(signer.entry, payload, test::cms_sign(dir, signer, payload)), "ok");
}

TEST_F(Cms, EachCheckInOrder) {
    const auto second = test::make_cms_signer(dir, "second");
    // Shares the signer's private key but has a certificate of its own, so its signatures differ
    // from the signer's in the certificate they carry.
    const auto reissued = test::make_cms_signer(dir, "reissued", signer.key_file);
    // A container with a certificate and no signer, which parses well and so gets past the first
    // check.
    const std::string degenerate = dir.file("degenerate.p7");
    test::run_tool("openssl", {"crl2pkcs7", "-nocrl", "-certfile", signer.cert_file, "-outform", "DER",
                               "-out", degenerate});
    const std::string good = test::cms_sign(dir, signer, payload);

    // One byte after the structure is refused just like a truncated one. Signing payload + "x"
    // gives a sound signature whose digest belongs to other content. An extra certificate is
    // refused even though the signature matches the payload, and a certificate other than the
    // pinned one is refused although its signature is valid.
    const std::pair<std::string, std::string> cases[] = {
        {"not der at all", "failed to parse SignedData"},
        {good + "x", "failed to parse SignedData"},
        {good.substr(0, good.size() - 10), "failed to parse SignedData"},
        {test::read_file(degenerate), "no signer found"},
        {test::cms_sign(dir, signer, payload, {.extra_signers = {&second}}), "more than one signer found"},
        {test::cms_sign(dir, signer, payload, {.no_certs = true}), "signed data invalid"},
        {test::cms_sign(dir, signer, payload, {.no_attributes = true}), "signed data invalid"},
        {test::cms_sign(dir, signer, payload + "x"), "payloaddigest invalid"},
        {test::cms_sign(dir, signer, payload, {.extra_cert_files = {second.cert_file}}),
         "more than one cert found"},
        // Valid and made with the same key, but not the pinned certificate.
        {test::cms_sign(dir, reissued, payload), "signer certs mismatch"},
        {test::cms_sign(dir, second, payload), "signer certs mismatch"},
    };
    // Failures print the expected text, since most of these blobs are binary.
    for (const auto& [blob, expected] : cases) {
        EXPECT_EQ(outcome(signer.entry, payload, blob), expected) << expected;
    }
}

TEST(VerifySignature, TriesKeysInOrderAndLogsEach) {
    test::TempDir dir;
    const auto ec = test::make_ecdsa_key(dir, "ec");
    const auto ms = test::make_minisign_key(dir, "ms");
    const std::string signature = base64::encode(test::minisign_sign(dir, ms, kPayload));
    test::LogCapture logs;
    // The signature belongs to the second key, so the first has to fail without ending the search.
    auto r = verify_signature(kPayload, signature, {test::public_key(ec.entry), test::public_key(ms.entry)},
                              false);
    ASSERT_TRUE(r) << r.error().report();
    // The value is the 0-based position of the key that verified.
    EXPECT_EQ(*r, std::optional<std::size_t>(1));
    // A failed key leaves two records, an error naming the key and an info line with the reason; a
    // match leaves one.
    ASSERT_EQ(logs.records().size(), 3u);
    EXPECT_EQ(logs.records()[0].level, log::Level::Error);
    EXPECT_EQ(logs.records()[0].message, "can't verify signature with public key #0 type ecdsa");
    EXPECT_EQ(logs.records()[1].level, log::Level::Info);
    EXPECT_EQ(logs.records()[1].message, "signature error");
    EXPECT_EQ(logs.records()[2].level, log::Level::Info);
    EXPECT_EQ(logs.records()[2].message, "signature verified with public key #1 type eddsa");
    for (const auto& rec : logs.records()) {
        EXPECT_EQ(rec.target, "qor::signatures");
    }
}

TEST(VerifySignature, SkipSignatureOnlyForAnEmptySignature) {
    test::TempDir dir;
    const auto signer = test::make_cms_signer(dir, "c");
    const std::vector<config::Pubkey> keys = {test::public_key(signer.entry)};
    test::LogCapture logs;

    // Success without a value means that no key verified anything. The check is skipped before any
    // key is tried, hence the empty log.
    EXPECT_EQ(verify_signature(kPayload, "", keys, true).value(), std::nullopt);
    EXPECT_TRUE(logs.records().empty());
    // Two ways to miss the exception: an empty signature with skipping off, and a non-empty one
    // with skipping on. Both go on to the key and fail to parse there, which gives the four
    // messages below.
    for (bool skip : {false, true}) {
        const std::string signature = skip ? base64::encode("junk") : "";
        EXPECT_EQ(verify_signature(kPayload, signature, keys, skip).error().message(),
                  "invalid signature - could not verify with public keys provided");
    }
    EXPECT_EQ(logs.messages("qor::signatures"),
              (std::vector<std::string>{
                  "can't verify signature with public key #0 type pivit", "failed to parse SignedData",
                  "can't verify signature with public key #0 type pivit", "failed to parse SignedData"}));
    const std::string signed_by_nobody = base64::encode(test::cms_sign(dir, signer, kPayload));
    // The signature itself is good, but with no keys in the list nothing can verify it, and
    // skipping doesn't apply as it isn't empty.
    EXPECT_EQ(verify_signature(kPayload, signed_by_nobody, {}, true).error().message(),
              "invalid signature - could not verify with public keys provided");
}

// Decoding comes before the loop over the keys, so the listed key leaves no log record. The
// decoding error is kept as the cause. Skipping is on here and makes no difference to a signature
// that isn't empty.
TEST(VerifySignature, UndecodableSignatureTriesNoKey) {
    test::TempDir dir;
    const auto ec = test::make_ecdsa_key(dir, "ec");
    test::LogCapture logs;
    auto r = verify_signature(kPayload, "not base64!", {test::public_key(ec.entry)}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid signature format");
    ASSERT_NE(r.error().cause(), nullptr);
    EXPECT_TRUE(logs.records().empty());
}

}  // namespace
}  // namespace qor::signatures
