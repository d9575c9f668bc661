// The certificate and private key a device receives from "identity".
#pragma once

#include <string>

#include "core/error.hpp"

namespace qor::devapi {

struct Identity {
    std::string certificate_pem;
    std::string private_key_pem;
};

// A new P-256 key and a self-signed certificate for it whose common name is
// the device id, valid for a year (client authentication, as for MQTT).
[[nodiscard]] Result<Identity> make_identity(const std::string& device_id);

// Reads a certificate and its key from PEM files and checks that they match.
[[nodiscard]] Result<Identity> load_identity(const std::string& cert_path, const std::string& key_path);

}  // namespace qor::devapi
