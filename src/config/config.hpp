// The configuration record, loaded once at start-up by `main` and handed
// down to whatever needs it.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/cli.hpp"
#include "config/pubkey.hpp"
#include "core/error.hpp"

namespace qor::config {

enum class Bootloader { MorvaneUboot, RaspberryPi, Custom };
enum class MqttReportingType { MorvaneEvents };

[[nodiscard]] std::string_view to_string(Bootloader b);
// Display text of the reporting type: "Morvane-Events".
[[nodiscard]] std::string_view to_string(MqttReportingType t);

struct Config {
    std::string persistent_directory;  // after loading: ends with "morvane-persist"
    std::string boot_directory;
    std::optional<std::string> manifest_url;
    std::optional<std::string> device_enrollment_token;
    std::optional<std::string> device_id;
    std::optional<std::string> device_token;
    std::string name;
    std::chrono::seconds polling_interval_s{3600};
    std::chrono::seconds network_timeout{30};
    std::vector<Pubkey> public_keys;
    std::optional<Bootloader> bootloader;
    std::optional<std::string> part_a;
    std::optional<std::string> part_b;
    std::optional<std::string> switch_part_command;
    std::optional<std::string> determine_boot_part_script;
    std::optional<std::string> backup_manifest_url;
    bool disable_reporting = false;
    std::optional<std::string> mqtt_url;
    std::optional<std::string> mqtt_ca_cert_pem;
    std::optional<std::string> device_certificate_pem;
    std::optional<std::string> device_private_key_pem;
    MqttReportingType mqtt_reporting_type = MqttReportingType::MorvaneEvents;
    std::optional<bool> skip_signature;
    std::optional<std::string> metadata_path;
    std::optional<std::string> identity_path;
    bool single_check = false;
    bool stop_after_download = false;
    bool disable_self_update = false;
    bool anti_rollback_enable = false;
    // Restarts the device after a switch; absent: the program "reboot".
    std::optional<std::string> reboot_command;
    // Custom mode: confirms a good boot of the new part.
    std::optional<std::string> confirm_part_command;
    // libubootenv's configuration; absent: kFwEnvConfig.
    std::optional<std::string> fw_env_config;
    Args cli;
};

// Every key the configuration file may hold; others are skipped when read.
[[nodiscard]] std::span<const std::string_view> config_keys();

// Reads the configuration file's JSON into a Config, after the file is
// opened and before the identity file is merged; errors are the JSON
// reader's, naming line and column.
[[nodiscard]] Result<Config> parse_config_json(std::string_view text);

// Every loading step after the command line: open, parse, identity file,
// validation, `install`, "morvane-persist".
[[nodiscard]] Result<Config> load_config_from(const Args& args);

// "{key} must not contain CR, LF or NUL" for a credential that would break
// out of the HTTP header it is sent in. The value itself is never shown.
[[nodiscard]] Result<void> check_header_value(std::string_view key, std::string_view value);

// Paths inside the persistent directory.
// The files of the persistent directory named here, in the paths below.
inline constexpr std::string_view kStateFileName = "state.json";
inline constexpr std::string_view kCurrentManifestName = "manifest.current";
inline constexpr std::string_view kTentativeManifestName = "manifest.tentative";
[[nodiscard]] std::string state_file_path(const Config& config);
[[nodiscard]] std::string manifest_current_path(const Config& config);
[[nodiscard]] std::string manifest_tentative_path(const Config& config);
inline constexpr std::string_view kCmdlinePath = "/boot/cmdline.txt";
inline constexpr std::string_view kFwEnvConfig = "/etc/fw_env.config";

// Debug rendering with every field; secrets and key bytes are not printed.
[[nodiscard]] std::string to_debug_string(const Config& config);

}  // namespace qor::config
