// The devices the server knows: their ids, tokens, names and identities.
// Kept in memory only; handlers on several threads share one registry.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "identity.hpp"

namespace qor::devapi {

struct Enrolled {
    std::string device_id;
    std::string device_token;
};

class Devices {
public:
    // `fixed_token`: handed to every device and accepted with any device id.
    // `fixed_identity`: handed to every device instead of a new one.
    Devices(std::optional<std::string> fixed_token, std::optional<Identity> fixed_identity);

    [[nodiscard]] Result<Enrolled> enroll(const std::string& label);

    // Why the Authorization and Morvane-Device-ID header values are refused,
    // or nullopt when they name a device and its token.
    [[nodiscard]] std::optional<std::string> refusal(const std::string& authorization,
                                                     const std::string& device_id) const;

    // The device's identity, made on first use. The id must have passed
    // `refusal`.
    [[nodiscard]] Result<Identity> identity(const std::string& device_id);

    // The name a device enrolled with, or "" when unknown.
    [[nodiscard]] std::string label(const std::string& device_id) const;

private:
    struct Device {
        std::string token;
        std::string label;
        std::optional<Identity> identity;
    };

    const std::optional<std::string> fixed_token_;
    const std::optional<Identity> fixed_identity_;
    mutable std::mutex lock_;
    std::map<std::string, Device> devices_;
};

// Equal bytes, compared in time that does not depend on where they differ.
[[nodiscard]] bool same_secret(const std::string& a, const std::string& b);

}  // namespace qor::devapi
