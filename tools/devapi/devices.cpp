/*
 * Enrolls devices under random ids, checks the credentials that later requests carry, and hands
 * out each device's certificate and key. `enroll` stores a record in a map, `refusal` compares
 * request headers with it, and `identity` fills in the record's key pair when it is first wanted.
 * One mutex guards the map; the fixed token and identity are const, so they are read without it.
 */
#include "devices.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

namespace qor::devapi {
namespace {

Result<std::string> random_hex(std::size_t bytes) {
    std::array<unsigned char, 32> buffer{};
    // The size test must come first: it keeps RAND_bytes from writing past the 32-byte buffer.
    if (bytes > buffer.size() || RAND_bytes(buffer.data(), static_cast<int>(bytes)) != 1) {
        return fail("no random bytes for a new device");
    }
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        out += fmt::format("{:02x}", buffer[i]);
    }
    return out;
}

}  // namespace

bool same_secret(const std::string& a, const std::string& b) {
    // CRYPTO_memcmp reads `a.size()` bytes from both strings, so unequal lengths have to be ruled
    // out first.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Devices::Devices(std::optional<std::string> fixed_token, std::optional<Identity> fixed_identity)
    : fixed_token_(std::move(fixed_token)), fixed_identity_(std::move(fixed_identity)) {}

Result<Enrolled> Devices::enroll(const std::string& label) {
    auto id = random_hex(6);
    // 32 random bytes become 64 hex digits; the 6 bytes of the id become 12, after "dev-".
    auto token = fixed_token_ ? Result<std::string>(*fixed_token_) : random_hex(32);
    if (!id || !token) {
        return std::unexpected(id ? std::move(token.error()) : std::move(id.error()));
    }
    Enrolled enrolled{"dev-" + *id, std::move(*token)};
    std::lock_guard guard(lock_);
    devices_[enrolled.device_id] = Device{enrolled.device_token, label, std::nullopt};
    return enrolled;
}

std::optional<std::string> Devices::refusal(const std::string& authorization,
                                            const std::string& device_id) const {
    constexpr std::string_view kBearer = "Bearer ";
    if (!authorization.starts_with(kBearer)) {
        return "no bearer token";
    }
    if (device_id.empty()) {
        return "no Morvane-Device-ID";
    }
    const std::string token = authorization.substr(kBearer.size());
    if (fixed_token_) {
        return same_secret(token, *fixed_token_) ? std::nullopt : std::optional<std::string>("wrong token");
    }
    std::lock_guard guard(lock_);
    const auto it = devices_.find(device_id);
    if (it == devices_.end()) {
        return "unknown device " + device_id;
    }
    if (!same_secret(token, it->second.token)) {
        return "wrong token for device " + device_id;
    }
    return std::nullopt;
}

Result<Identity> Devices::identity(const std::string& device_id) {
    if (fixed_identity_) {
        return *fixed_identity_;
    }
    {
        std::lock_guard guard(lock_);
        const auto it = devices_.find(device_id);
        if (it != devices_.end()) {
            if (const auto& identity = it->second.identity) {
                return *identity;
            }
        }
    }
    // Made outside the lock; two first requests at once may both make one,
    // and the first stored wins.
    auto made = make_identity(device_id);
    if (!made) {
        return made;
    }
    std::lock_guard guard(lock_);
    // With a fixed token, `refusal` accepts ids that were never enrolled. `operator[]` then adds a
    // record with an empty token and label, so later calls return the same identity.
    Device& device = devices_[device_id];
    if (!device.identity) {
        device.identity = std::move(*made);
    }
    return *device.identity;
}

std::string Devices::label(const std::string& device_id) const {
    std::lock_guard guard(lock_);
    const auto it = devices_.find(device_id);
    return it == devices_.end() ? std::string() : it->second.label;
}

}  // namespace qor::devapi
