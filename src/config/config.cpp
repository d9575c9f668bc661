/*
 * Builds the program's configuration from a JSON file, an optional identity file and the parsed
 * command line. One table of fields drives the accepted keys, the reading and the debug text, so a
 * field's row ties these together. Loading parses the file into a record, lets the identity file
 * override the identity values, and only then checks what must hold for the merged result. A
 * manifest named on the command line replaces the configured one after that, and the persistent
 * directory is extended last. The first error ends the load.
 */
#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <utility>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/fs.hpp"

namespace qor::config {
namespace {

using json::Value;

// ---- values of the configuration file --------------------------------------

Result<std::chrono::seconds> read_duration(const Value& value) {
    // The duration is a JSON string holding a count of seconds, so a bare number goes the way of
    // the string reader's errors.
    auto text = json::as_string(value);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto seconds = parse_u64(*text);
    if (!seconds) {
        // The number parser knows nothing of the file, so its message is given the position where
        // the value ends.
        return std::unexpected(json::at(value.end, seconds.error().message()));
    }
    // Beyond the range of the record's type the wait is "for ever" rather
    // than a wrapped, negative interval.
    constexpr auto kMax = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
    // With a 64-bit signed count, 18446744073709551615 is cut to 9223372036854775807; a plain cast
    // would have made it -1.
    return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(*seconds, kMax)));
}

Result<Bootloader> read_bootloader(const Value& value) {
    auto name = json::variant_name(value, "Bootloader");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    // Several spellings lead to one value. The error below lists just the main spelling of each,
    // so an added alias need not appear there, but an added bootloader should.
    if (*name == "MorvaneUboot" || *name == "Morvane-Uboot") {
        return Bootloader::MorvaneUboot;
    }
    if (*name == "RaspberryPi" || *name == "raspberrypi") {
        return Bootloader::RaspberryPi;
    }
    if (*name == "Custom" || *name == "custom") {
        return Bootloader::Custom;
    }
    return std::unexpected(json::unknown_variant(value, *name, {"MorvaneUboot", "RaspberryPi", "Custom"}));
}

Result<MqttReportingType> read_reporting_type(const Value& value) {
    auto name = json::variant_name(value, "MqttReportingType");
    if (!name) {
        return std::unexpected(std::move(name.error()));
    }
    if (*name == "MorvaneEvents" || *name == "Morvane-Events" || *name == "morvane-events") {
        return MqttReportingType::MorvaneEvents;
    }
    return std::unexpected(json::unknown_variant(value, *name, {"MorvaneEvents"}));
}

// Keeps the order of the file, and stops at the first bad key. An empty array passes here;
// load_config_from is what refuses a configuration without keys.
Result<std::vector<Pubkey>> read_public_keys(const Value& value) {
    auto items = json::as_array(value);
    if (!items) {
        return std::unexpected(std::move(items.error()));
    }
    std::vector<Pubkey> keys;
    for (const Value& item : *items) {
        auto text = json::as_string(item);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        auto key = parse_public_key(*text);
        if (!key) {
            // The position is that of the single key, not of the whole array, so the message
            // points at the entry to correct.
            return std::unexpected(json::at(item.end, key.error().message()));
        }
        keys.push_back(std::move(*key));
    }
    return keys;
}

// ---- debug rendering -------------------------------------------------------

std::string debug(const std::string& s) {
    return quoted(s);
}
// A string literal passed to debug would choose this overload, since a pointer converts to bool
// before it converts to std::string. Pass a std::string instead.
std::string debug(bool b) {
    return b ? "true" : "false";
}
std::string debug(std::chrono::seconds d) {
    return fmt::format("{}s", d.count());
}
std::string debug(Bootloader b) {
    return std::string(to_string(b));
}
// This spelling differs from to_string, which gives "Morvane-Events".
std::string debug(MqttReportingType) {
    return "MorvaneEvents";
}

// The overloads for the held types must be declared above this template: lookup by argument type
// does not reach into this unnamed namespace when the template is instantiated.
template <class T>
std::string debug(const std::optional<T>& v) {
    return log::debug_optional(v, [](const T& value) { return debug(value); });
}

// Shows whether a secret is set without showing any of it.
std::string debug_secret(const std::optional<std::string>& v) {
    return v ? "<redacted>" : "None";
}

std::string debug(const std::vector<Pubkey>& keys) {
    std::string out = "[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        out += (i == 0 ? "" : ", ") + to_debug_string(keys[i]);
    }
    return out + "]";
}

// ---- fields ----------------------------------------------------------------

using FieldReader = Result<void> (*)(const Value&, Config&);

// Moves a value into its field, or passes the error on and leaves the field as it was. T is
// deduced from both arguments, so the reader's result type must be exactly the field's type.
template <class T>
Result<void> store(T& field, Result<T> value) {
    if (!value) {
        return std::unexpected(std::move(value.error()));
    }
    field = std::move(*value);
    return {};
}

// Null is refused for these; optional fields take null as absent.
template <auto Member>
Result<void> text_field(const Value& v, Config& c) {
    return store(c.*Member, json::as_string(v));
}

template <auto Member>
Result<void> path_field(const Value& v, Config& c) {
    return store(c.*Member, json::as_string(v, "path string"));
}

template <auto Member>
Result<void> optional_text_field(const Value& v, Config& c) {
    return store(c.*Member, json::as_optional_string(&v));
}

// Handles null itself and writes the field directly: the path reader yields a plain string while
// the field is optional, which store would not accept as one type.
template <auto Member>
Result<void> optional_path_field(const Value& v, Config& c) {
    if (v.is_null()) {
        (c.*Member).reset();
        return {};
    }
    auto text = json::as_string(v, "path string");
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    c.*Member = std::move(*text);
    return {};
}

template <auto Member>
Result<void> bool_field(const Value& v, Config& c) {
    return store(c.*Member, json::as_bool(v));
}

template <auto Member>
Result<void> optional_bool_field(const Value& v, Config& c) {
    return store(c.*Member, json::as_optional_bool(&v));
}

template <auto Member>
Result<void> duration_field(const Value& v, Config& c) {
    return store(c.*Member, read_duration(v));
}

// Null clears the field, which leaves the bootloader unset rather than choosing one. Any other
// value must be a known name.
Result<void> bootloader_field(const Value& v, Config& c) {
    if (v.is_null()) {
        c.bootloader.reset();
        return {};
    }
    auto b = read_bootloader(v);
    if (!b) {
        return std::unexpected(std::move(b.error()));
    }
    c.bootloader = *b;
    return {};
}

Result<void> reporting_type_field(const Value& v, Config& c) {
    return store(c.mqtt_reporting_type, read_reporting_type(v));
}

Result<void> public_keys_field(const Value& v, Config& c) {
    return store(c.public_keys, read_public_keys(v));
}

// How a field is shown in the debug rendering.
using FieldDebug = std::string (*)(const Config&);

template <auto Member>
std::string shown(const Config& c) {
    return debug(c.*Member);
}

// For optional text that must not reach the logs. A new secret field needs this in its row instead
// of shown.
template <auto Member>
std::string redacted(const Config& c) {
    return debug_secret(c.*Member);
}

std::string shown_cli(const Config& c) {
    return to_debug_string(c.cli);
}

// One row of the table. A row with a null reader must also set in_file to false, because parsing
// calls the reader of each row that is in the file and present there.
struct Field {
    std::string_view key;
    FieldReader read;  // null when not in the file
    FieldDebug debug;
    bool in_file = true;
};

// Every field of the record in declaration order, which is also the order of
// the file's array form and of the debug rendering.
constexpr Field kFields[] = {
    {"persistent_directory", path_field<&Config::persistent_directory>, shown<&Config::persistent_directory>},
    {"boot_directory", nullptr, shown<&Config::boot_directory>, false},
    {"manifest_url", optional_text_field<&Config::manifest_url>, shown<&Config::manifest_url>},
    {"device_enrollment_token", optional_text_field<&Config::device_enrollment_token>,
     redacted<&Config::device_enrollment_token>},
    {"device_id", optional_text_field<&Config::device_id>, shown<&Config::device_id>},
    {"device_token", optional_text_field<&Config::device_token>, redacted<&Config::device_token>},
    {"name", text_field<&Config::name>, shown<&Config::name>},
    {"polling_interval_s", duration_field<&Config::polling_interval_s>, shown<&Config::polling_interval_s>},
    {"network_timeout", duration_field<&Config::network_timeout>, shown<&Config::network_timeout>},
    {"public_keys", public_keys_field, shown<&Config::public_keys>},
    {"bootloader", bootloader_field, shown<&Config::bootloader>},
    {"part_a", optional_path_field<&Config::part_a>, shown<&Config::part_a>},
    {"part_b", optional_path_field<&Config::part_b>, shown<&Config::part_b>},
    {"switch_part_command", optional_text_field<&Config::switch_part_command>,
     shown<&Config::switch_part_command>},
    {"determine_boot_part_script", optional_text_field<&Config::determine_boot_part_script>,
     shown<&Config::determine_boot_part_script>},
    {"backup_manifest_url", optional_text_field<&Config::backup_manifest_url>,
     shown<&Config::backup_manifest_url>},
    {"disable_reporting", bool_field<&Config::disable_reporting>, shown<&Config::disable_reporting>},
    {"mqtt_url", optional_text_field<&Config::mqtt_url>, shown<&Config::mqtt_url>},
    {"mqtt_ca_cert_pem", optional_text_field<&Config::mqtt_ca_cert_pem>, shown<&Config::mqtt_ca_cert_pem>},
    {"device_certificate_pem", optional_text_field<&Config::device_certificate_pem>,
     shown<&Config::device_certificate_pem>},
    {"device_private_key_pem", optional_text_field<&Config::device_private_key_pem>,
     redacted<&Config::device_private_key_pem>},
    {"mqtt_reporting_type", reporting_type_field, shown<&Config::mqtt_reporting_type>},
    {"skip_signature", optional_bool_field<&Config::skip_signature>, shown<&Config::skip_signature>},
    {"metadata_path", optional_path_field<&Config::metadata_path>, shown<&Config::metadata_path>},
    {"identity_path", optional_path_field<&Config::identity_path>, shown<&Config::identity_path>},
    {"single_check", bool_field<&Config::single_check>, shown<&Config::single_check>},
    {"stop_after_download", bool_field<&Config::stop_after_download>, shown<&Config::stop_after_download>},
    {"disable_self_update", bool_field<&Config::disable_self_update>, shown<&Config::disable_self_update>},
    {"anti_rollback_enable", bool_field<&Config::anti_rollback_enable>, shown<&Config::anti_rollback_enable>},
    {"reboot_command", optional_text_field<&Config::reboot_command>, shown<&Config::reboot_command>},
    {"confirm_part_command", optional_text_field<&Config::confirm_part_command>,
     shown<&Config::confirm_part_command>},
    {"fw_env_config", optional_path_field<&Config::fw_env_config>, shown<&Config::fw_env_config>},
    {"cli", nullptr, shown_cli, false},
};

// Computed from the table so that the array below fits exactly: 33 rows, of which boot_directory
// and cli are not in the file, give 31 keys.
constexpr std::size_t kKeyCount = std::ranges::count_if(kFields, [](const Field& f) { return f.in_file; });

// The keys of the file, in the order of the array form.
constexpr auto kKeys = [] {
    std::array<std::string_view, kKeyCount> keys{};
    std::size_t i = 0;
    for (const Field& f : kFields) {
        // Skipped rows leave no gap: manifest_url is the third row but the second key, as
        // boot_directory stands between it and the first. Moving a row in the table therefore
        // changes the meaning of files in the array form.
        if (f.in_file) {
            keys[i++] = f.key;
        }
    }
    return keys;
}();

bool before(const json::Pos& a, const json::Pos& b) {
    return a.line != b.line ? a.line < b.line : a.column < b.column;
}

// ---- identity file ---------------------------------------------------------

struct Identity {
    std::optional<std::string> name;
    std::optional<std::string> device_id;
    std::optional<std::string> device_token;
    std::optional<std::string> device_enrollment_token;
    std::optional<std::string> device_certificate_pem;
    std::optional<std::string> device_private_key_pem;
};

// The pairs refer to the caller's optionals rather than copying them, and are used only during the
// call. Values that are not set are skipped, and the first bad one is returned.
Result<void> check_credentials(
    std::initializer_list<std::pair<std::string_view, const std::optional<std::string>&>> credentials) {
    for (const auto& [key, value] : credentials) {
        if (value) {
            if (auto safe = check_header_value(key, *value); !safe) {
                return safe;
            }
        }
    }
    return {};
}

Result<Identity> parse_identity_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) {
        return std::unexpected(std::move(doc.error()));
    }
    // The keys named here and the slots below must be kept in step: a key without a slot would be
    // accepted but its value never stored.
    auto reader = json::StructReader::open(*doc, "Identity",
                                           {"name", "device_id", "device_token", "device_enrollment_token",
                                            "device_certificate_pem", "device_private_key_pem"});
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    Identity identity;
    // The slots point into the local identity, which is filled in full before it is returned.
    const std::pair<std::string_view, std::optional<std::string>*> slots[] = {
        {"name", &identity.name},
        {"device_id", &identity.device_id},
        {"device_token", &identity.device_token},
        {"device_enrollment_token", &identity.device_enrollment_token},
        {"device_certificate_pem", &identity.device_certificate_pem},
        {"device_private_key_pem", &identity.device_private_key_pem},
    };
    for (const auto& [key, slot] : slots) {
        auto value = json::as_optional_string(reader->get(key));
        if (!value) {
            return std::unexpected(std::move(value.error()));
        }
        *slot = std::move(*value);
    }
    return identity;
}

// Overrides the values in c with those the file sets. The path may refer to c.identity_path
// itself, as it does in load_config_from, so nothing here may assign that field while the path is
// still in use.
Result<void> apply_identity_file(Config& c, const std::string& path) {
    if (!platform::is_absolute(path)) {
        return fail(fmt::format("Identity file path must be absolute. Got: {}", utf8_lossy(path)));
    }
    auto text = platform::read_text_file(path);
    if (!text) {
        return fail("unable to read identity file specified", std::move(text.error()));
    }
    auto identity = parse_identity_json(*text);
    if (!identity) {
        return fail("unable to parse identity file", std::move(identity.error()));
    }
    // Checked before anything is copied, so a refused file leaves c unchanged. The PEM texts are
    // not among the values checked, as they normally span several lines.
    if (auto safe = check_credentials({{"device_id", identity->device_id},
                                       {"device_token", identity->device_token},
                                       {"device_enrollment_token", identity->device_enrollment_token}});
        !safe) {
        return fail("unable to parse identity file", std::move(safe.error()));
    }
    if (const std::optional<std::string>& name = identity->name) {
        // An empty name in the identity file also replaces the configured one, and the merged
        // check in load_config_from then refuses it.
        c.name = *name;
    }
    const std::pair<std::optional<std::string>*, std::optional<std::string>*> overrides[] = {
        {&identity->device_id, &c.device_id},
        {&identity->device_token, &c.device_token},
        {&identity->device_enrollment_token, &c.device_enrollment_token},
        {&identity->device_certificate_pem, &c.device_certificate_pem},
        {&identity->device_private_key_pem, &c.device_private_key_pem},
    };
    for (const auto& [from, to] : overrides) {
        // Only values that are set are moved over. A file with just device_token keeps the
        // configured device_id, and the two together form the pair that is checked later.
        if (*from) {
            *to = std::move(*from);
        }
    }
    return {};
}

// ---- the configuration file ------------------------------------------------

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};

// Opening and reading fail with different messages, so they are kept apart.
Result<std::string> read_config_file(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) {
        return fail(fmt::format("Can't open configuration file: {}. Invoke qor with --help for more info",
                                utf8_lossy(path)),
                    platform::last_os_error());
    }
    std::string text;
    char buf[65536];
    while (true) {
        const std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
        // Tested before appending, so text never grows beyond the limit. A file of exactly the
        // limit passes, and one byte more is refused.
        if (text.size() + n > platform::kMaxReadSize) {
            return fail("can't parse configuration file",
                        Error(fmt::format("file is larger than {} bytes", platform::kMaxReadSize)));
        }
        text.append(buf, n);
        // A short count means either the end of the file or an error, and the ferror test after
        // the loop tells which. A file of exactly 65536 bytes takes a second read, which returns
        // 0.
        if (n < sizeof buf) {
            break;
        }
    }
    if (std::ferror(file.get()) != 0) {
        return fail("can't parse configuration file", platform::last_os_error());
    }
    return text;
}

}  // namespace

// The switch has no default, so that compilers which warn about unhandled enumerators can point
// here when one is added. The empty string is for a value outside the enumeration.
std::string_view to_string(Bootloader b) {
    switch (b) {
    case Bootloader::MorvaneUboot:
        return "MorvaneUboot";
    case Bootloader::RaspberryPi:
        return "RaspberryPi";
    case Bootloader::Custom:
        return "Custom";
    }
    return "";
}

std::string_view to_string(MqttReportingType) {
    return "Morvane-Events";
}

std::span<const std::string_view> config_keys() {
    // The array has static storage, so the span stays valid for the whole run.
    return kKeys;
}

// Checks the file on its own: types, names and the one required key. Rules that depend on the
// identity file or the command line, such as the credential pair and the name, are left to
// load_config_from.
Result<Config> parse_config_json(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) {
        return std::unexpected(std::move(doc.error()));
    }
    auto reader = json::StructReader::open(*doc, "Config", kKeys);
    if (!reader) {
        return std::unexpected(std::move(reader.error()));
    }
    // Values are checked in the order they appear, so the first bad one is reported.
    std::vector<std::pair<const Value*, FieldReader>> present;
    for (const Field& f : kFields) {
        // Gives null both for rows that are not part of the file and for keys the file leaves out;
        // either way the field keeps its default.
        const Value* v = f.in_file ? reader->get(f.key) : nullptr;
        if (v != nullptr) {
            // The pointer refers into doc, which lives until the end of this function, so the
            // readers can still use it after the sort.
            present.emplace_back(v, f.read);
        }
    }
    // Keys are unique, so no two values end at the same place and a plain sort keeps the text's order.
    std::ranges::sort(present,
                      [](const auto& a, const auto& b) { return before(a.first->end, b.first->end); });
    Config c;
    for (const auto& [value, read] : present) {
        auto ok = read(*value, c);
        if (!ok) {
            return std::unexpected(std::move(ok.error()));
        }
    }
    // Asked for only after the values were read, so a bad value is reported before a missing
    // directory. The field itself was already filled by its reader; only the error matters here.
    auto dir = reader->required("persistent_directory");
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    return c;
}

// The order of the steps matters: identity values must be merged before the checks on the pair and
// the name, and boot_directory must be taken before persistent_directory is extended.
Result<Config> load_config_from(const Args& args) {
    auto text = read_config_file(args.config);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    auto parsed = parse_config_json(*text);
    if (!parsed) {
        return fail("can't parse configuration file", std::move(parsed.error()));
    }
    // Covers the configuration file's own values; those from the identity file are checked before
    // they are merged, so both sources meet the same rule.
    if (auto safe = check_credentials({{"device_id", parsed->device_id},
                                       {"device_token", parsed->device_token},
                                       {"device_enrollment_token", parsed->device_enrollment_token}});
        !safe) {
        return fail("can't parse configuration file", std::move(safe.error()));
    }
    Config c = std::move(*parsed);
    c.cli = args;
    // Keeps the directory as configured. With "/data" in the file, boot_directory stays "/data"
    // while persistent_directory ends up as the morvane-persist directory below it.
    c.boot_directory = c.persistent_directory;
    if (c.identity_path) {
        auto applied = apply_identity_file(c, *c.identity_path);
        if (!applied) {
            return std::unexpected(std::move(applied.error()));
        }
    }
    // Tests presence, not content, and after the merge, so one half may come from each file. An
    // empty string counts as present.
    if (c.device_id.has_value() != c.device_token.has_value()) {
        return fail(
            "Invalid configuration. Either both device_id and device_token must be specified, or neither "
            "should "
            "be present");
    }
    if (c.name.empty()) {
        return fail("Unable to find 'name' in config or identity file");
    }
    if (c.public_keys.empty()) {
        return fail("no public key found");
    }
    // A manifest on the command line wins over manifest_url from the file.
    if (c.cli.command) {
        c.manifest_url = c.cli.command->manifest_path;
    }
    c.persistent_directory = platform::join(c.persistent_directory, "morvane-persist");
    return c;
}

Result<void> check_header_value(std::string_view key, std::string_view value) {
    // Sent as a header value: these would end the header or the request head.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        // Names the key but not the value, which may be a token.
        return fail(fmt::format("{} must not contain CR, LF or NUL", key));
    }
    return {};
}

// This and the two paths below expect a record from load_config_from, whose persistent_directory
// is already extended. One straight from parse_config_json would give paths in the directory
// above.
std::string state_file_path(const Config& config) {
    return platform::join(config.persistent_directory, std::string(kStateFileName));
}

std::string manifest_current_path(const Config& config) {
    return platform::join(config.persistent_directory, std::string(kCurrentManifestName));
}

std::string manifest_tentative_path(const Config& config) {
    return platform::join(config.persistent_directory, std::string(kTentativeManifestName));
}

std::string to_debug_string(const Config& c) {
    std::string out = "Config { ";
    for (const Field& f : kFields) {
        // The first row is known by its address, which works because f is a reference into the
        // table; a copy would put a comma before every field.
        out += fmt::format("{}{}: {}", &f == kFields ? "" : ", ", f.key, f.debug(c));
    }
    return out + " }";
}

}  // namespace qor::config
