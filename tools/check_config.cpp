/*
 * Examines an agent configuration file, prints what is wrong or noteworthy and returns an exit
 * status. The text is first walked key by key as plain JSON, which allows hints about spelling,
 * units and key formats even when the agent would refuse the file. Then the agent's own loader
 * judges it; the later checks, which compare the settings with this machine and with each other,
 * run on the loaded result and are skipped if loading fails. The checks share one Findings object,
 * which prints at once and keeps the counts that decide the exit status.
 */
#include "check_config.hpp"

#include <fmt/format.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "backend/backend.hpp"
#include "config/config.hpp"
#include "config/pubkey.hpp"
#include "core/json.hpp"
#include "core/location.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/fs.hpp"

namespace qor::tools {
namespace {

// The values index kPrefix in Findings::add(), so both lists must keep the same order.
enum class Severity { Error, Warning, Note };

// Prints each finding as it comes, so the output follows the order of the checks; just the two
// counts are kept for finish().
class Findings {
public:
    void error(const std::string& text) { add(Severity::Error, text); }
    void warning(const std::string& text) { add(Severity::Warning, text); }
    void note(const std::string& text) { add(Severity::Note, text); }
    // A problem the agent refuses now, or only tolerates for the time being.
    void problem(bool tolerated, const std::string& text) {
        // The choice shows in the exit status: tolerated alone gives 1, otherwise 2.
        add(tolerated ? Severity::Warning : Severity::Error, text);
    }

    // Prints the summary line and returns the exit status.
    int finish() const {
        // Errors outrank warnings: one error and three warnings print both counts and return 2.
        // Notes are not counted, so a file with nothing but notes is OK and returns 0.
        if (errors_ > 0) {
            std::printf("%zu error(s), %zu warning(s)\n", errors_, warnings_);
            return 2;
        }
        if (warnings_ > 0) {
            std::printf("%zu warning(s)\n", warnings_);
            return 1;
        }
        std::printf("configuration OK\n");
        return 0;
    }

private:
    void add(Severity severity, const std::string& text) {
        static constexpr const char* kPrefix[] = {"error", "warning", "note"};
        std::printf("%s: %s\n", kPrefix[static_cast<int>(severity)], text.c_str());
        errors_ += severity == Severity::Error ? 1 : 0;
        warnings_ += severity == Severity::Warning ? 1 : 0;
    }

    std::size_t errors_ = 0;
    std::size_t warnings_ = 0;
};

// Counts the insertions, deletions and replacements that turn a into b, ignoring case. One row of
// the usual table is enough: after step i, row[j] is the distance between the first i characters
// of a and the first j of b. "Part_c" against "part_a" gives 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) {
        // From an empty prefix of a, j characters have to be inserted.
        row[j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i) {
        // Holds the previous row's value for j - 1, which row itself has already overwritten by
        // the time it is needed.
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Saved before row[j] changes, because it is the diagonal of the next column.
            const std::size_t above = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            // In order: drop a character of a, insert one of b, or replace one, which costs
            // nothing when they match.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

std::optional<std::string_view> nearest_key(std::string_view key) {
    std::optional<std::string_view> best;
    // One above the largest accepted distance. A key of 6 characters gives max(3, 2) + 1 = 4, so
    // up to 3 edits pass; one of 18 gives 7, so up to 6 do. Without a bound, an unrelated key
    // would get a suggestion too.
    std::size_t best_distance = std::max<std::size_t>(3, key.size() / 3) + 1;
    for (std::string_view known : config::config_keys()) {
        const std::size_t d = edit_distance(key, known);
        // Strictly smaller, so the earlier key in config_keys() wins a tie.
        if (d < best_distance) {
            best = known;
            best_distance = d;
        }
    }
    return best;
}

void check_unknown_key(std::string_view key, Findings& findings) {
    const auto keys = config::config_keys();
    // This comparison respects case while edit_distance() does not: "Public_Keys" is unknown here,
    // and then gets public_keys suggested at distance 0.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
        return;
    }
    if (auto near = nearest_key(key)) {
        findings.warning(fmt::format("{}: unknown key; did you mean {}?", key, *near));
    } else {
        findings.warning(fmt::format("{}: unknown key, ignored by the agent", key));
    }
}

// "5m" and the like: the number of seconds the author probably meant.
std::optional<unsigned long long> seconds_meant(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])) != 0) {
        ++digits;
    }
    std::string_view unit = text.substr(digits);
    while (!unit.empty() && unit.front() == ' ') {
        unit.remove_prefix(1);
    }
    // Without a unit there is nothing to convert. The limit of 9 digits keeps std::stoull from
    // throwing, and even 999999999 days in seconds fit in 64 bits.
    if (digits == 0 || digits > 9 || unit.empty()) {
        return std::nullopt;
    }
    const unsigned long long n = std::stoull(std::string(text.substr(0, digits)));
    // The first letter decides, in either case: "5m", "5 min" and "5M" all give 300.
    switch (std::tolower(static_cast<unsigned char>(unit.front()))) {
    case 's':
        return n;
    case 'm':
        return n * 60;
    case 'h':
        return n * 3600;
    case 'd':
        return n * 86400;
    default:
        return std::nullopt;
    }
}

void check_duration(std::string_view key, const json::Value& value, Findings& findings) {
    // An unquoted 300 gets the advice to write "300"; the value is fine, its JSON type is not.
    if (value.type == json::Value::Type::Unsigned) {
        findings.error(
            fmt::format("{}: a number; write it as a string of whole seconds, \"{}\"", key, value.text()));
        return;
    }
    if (value.type != json::Value::Type::String) {
        return;  // the agent's reader names the wrong type
    }
    std::string_view digits = value.text();
    // One leading plus sign is accepted, so "+60" passes. A lone "+" leaves nothing behind and
    // falls through to the error.
    if (!digits.empty() && digits.front() == '+') {
        digits.remove_prefix(1);
    }
    if (!digits.empty() && std::all_of(digits.begin(), digits.end(),
                                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        return;
    }
    std::string text = fmt::format("{}: \"{}\" is not a number of whole seconds", key, value.text());
    // For "5m" this adds: for 5m write "300". Text that can't be converted keeps the plain
    // message.
    if (auto meant = seconds_meant(value.text())) {
        text += fmt::format("; for {} write \"{}\"", value.text(), *meant);
    }
    findings.error(text);
}

std::string hex_byte(char c) {
    // Through unsigned char, because a plain char may be signed and bytes from 0x80 up would turn
    // into negative numbers.
    return fmt::format("0x{:02x}", static_cast<unsigned char>(c));
}

// Checks from the outside in: length, first byte, then the curve equation. An uncompressed P-256
// point is 65 bytes: 0x04 and two coordinates of 32 bytes.
void check_ecdsa(const std::string& where, const std::string& point, Findings& findings) {
    // Asked before the general length test, which would catch this too but without saying how to
    // mend it. The DER form is 26 bytes of header followed by the 65-byte point.
    if (point.size() == 91) {
        findings.error(fmt::format(
            "{}: ecdsa: 91 bytes, the whole DER public key; the entry is base64 of its last 65 bytes "
            "(the uncompressed P-256 point)",
            where));
        return;
    }
    // The length is compared first, so front() is not reached on an empty string; the message
    // below guards against that case itself.
    if (point.size() != 65 || point.front() != '\x04') {
        findings.error(
            fmt::format("{}: ecdsa: {} bytes starting with {}; the agent needs the 65-byte "
                        "uncompressed P-256 point, starting with 0x04",
                        where, point.size(), point.empty() ? "nothing" : hex_byte(point.front())));
        return;
    }
    using Point = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;
    using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
    Group group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), &EC_GROUP_free);
    // Declared after group and therefore freed before it. If the curve can't be set up, p stays
    // null and the test below reports an error.
    Point p(group ? EC_POINT_new(group.get()) : nullptr, &EC_POINT_free);
    const auto* bytes = reinterpret_cast<const unsigned char*>(point.data());
    // Decoding fails for coordinates that don't satisfy the curve equation, so no separate test
    // for that is needed.
    if (!p || EC_POINT_oct2point(group.get(), p.get(), bytes, point.size(), nullptr) != 1) {
        findings.error(fmt::format("{}: ecdsa: not a point on the P-256 curve", where));
    }
}

void check_pivit(const std::string& where, const std::string& der, Findings& findings) {
    // Reached when PEM text was itself encoded in base64: the entry decodes without trouble, but
    // to the wrong form.
    if (der.starts_with("-----BEGIN")) {
        findings.error(
            fmt::format("{}: pivit: the certificate is PEM; the entry is base64 of its DER form "
                        "(openssl x509 -in cert.pem -outform DER | base64 -w0)",
                        where));
        return;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                     &X509_free);
    // d2i_X509 moves p past what it has read, so p must have arrived at the end; a certificate
    // with extra bytes behind it is refused.
    if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        findings.error(fmt::format("{}: pivit: not a DER X.509 certificate", where));
    }
}

void check_public_key(std::size_t index, const json::Value& entry, Findings& findings) {
    if (entry.type != json::Value::Type::String) {
        return;
    }
    const std::string where = fmt::format("public_keys[{}]", index);
    auto key = config::parse_public_key(entry.text());
    if (!key) {
        std::string text = fmt::format("{}: {}", where, key.error().message());
        // The hint follows from how the entry begins. The comment line of a minisign file has to
        // be asked for first, since it has neither prefix and would otherwise get the general
        // hint.
        if (entry.text().starts_with("untrusted comment")) {
            text += "; use only the second line of the minisign .pub file";
        } else if (entry.text().starts_with("pivit:") &&
                   entry.text().find("-----BEGIN") != std::string::npos) {
            text +=
                "; pivit: holds PEM text; the entry is base64 of the certificate's DER form "
                "(openssl x509 -in cert.pem -outform DER | base64 -w0)";
        } else if (!entry.text().starts_with("ecdsa:") && !entry.text().starts_with("pivit:")) {
            text += "; expected the key line of a minisign .pub file, \"ecdsa:\" or \"pivit:\" and base64";
        }
        findings.error(text);
        return;
    }
    // These two kinds get a closer look at the decoded bytes; another kind of key has passed once
    // parse_public_key() accepts it.
    if (const auto* ec = std::get_if<config::EcDsaPubkey>(&*key)) {
        check_ecdsa(where, ec->bytes, findings);
    } else if (const auto* cert = std::get_if<config::PivitPubcert>(&*key)) {
        check_pivit(where, cert->der, findings);
    }
}

// The examples' placeholders: "REPLACE-WITH-..." in the package's example,
// "@WORK@" in the repository's.
std::optional<std::string_view> placeholder_in(std::string_view text) {
    // Searched for anywhere in a value, so "/data/@WORK@/x" is found as well, and the first one
    // stands for whatever follows its last hyphen.
    static constexpr std::string_view kPlaceholders[] = {"REPLACE-WITH-", "@WORK@"};
    for (const std::string_view placeholder : kPlaceholders) {
        if (text.find(placeholder) != std::string_view::npos) {
            return placeholder;
        }
    }
    return std::nullopt;
}

void check_placeholder(std::string_view where, const json::Value& value, Findings& findings) {
    if (value.type == json::Value::Type::String && placeholder_in(value.text())) {
        findings.error(fmt::format("{}: still the example's placeholder {}; replace it", where,
                                   qor::quoted(value.text())));
    }
    const auto items = value.items();
    // Goes down into arrays and extends the name on the way, so the finding says public_keys[1]
    // rather than just public_keys.
    for (std::size_t i = 0; i < items.size(); ++i) {
        check_placeholder(fmt::format("{}[{}]", where, i), items[i], findings);
    }
}

// What the file says, key by key, before the agent's reader judges it whole.
void check_members(const json::Value& doc, Findings& findings) {
    for (const json::Member& member : doc.members()) {
        // An unknown key gets the placeholder check below all the same.
        check_unknown_key(member.key(), findings);
        check_placeholder(member.key(), member.value, findings);
        if (member.key() == "polling_interval_s" || member.key() == "network_timeout") {
            check_duration(member.key(), member.value, findings);
        }
        // Nothing but zeros and plus signs, as in "0", "00" or "+0". check_duration() accepts
        // these as whole seconds, so the warning has to come from here. The empty string also
        // passes the search and is ruled out separately.
        if (member.key() == "polling_interval_s" && member.value.type == json::Value::Type::String &&
            member.value.text().find_first_not_of("+0") == std::string::npos &&
            !member.value.text().empty()) {
            findings.warning("polling_interval_s: \"0\": the agent polls again at once, without a pause");
        }
        if (member.key() == "public_keys") {
            const auto keys = member.value.items();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                // The index is the position in the array, counted from 0, as it appears in the
                // messages.
                check_public_key(i, keys[i], findings);
            }
        }
    }
}

// Joins the messages of an error in chain order: "can't load" and "no such key" become "can't
// load: no such key".
std::string one_line(const Error& error) {
    std::string text;
    for (const std::string& message : error.chain()) {
        text += (text.empty() ? "" : ": ") + message;
    }
    return text;
}

// False also for a missing location and for one that can't be parsed, so true means a location
// that was understood and is not a URL.
bool is_local_path(const std::optional<std::string>& location) {
    if (!location) {
        return false;
    }
    auto parsed = url::parse_location(*location);
    return parsed && !parsed->is_url();
}

// Shared by the two messages about absent credentials; "all four" refers to the settings counted
// in check_credentials().
constexpr std::string_view kLocalOnlyHint =
    "for a local-only install give all four (placeholder values do when no mqtt_url is set) with "
    "\"disable_reporting\": true and \"single_check\": true";

// An existing state.json takes precedence over the configuration, so gaps in the credentials are
// then warnings instead of errors. Without it they would stop the agent.
void check_credentials(const config::Config& c, Findings& findings) {
    const std::string state = platform::join(c.persistent_directory, "state.json");
    const bool have_state = platform::exists(state);
    if (have_state) {
        findings.note(
            fmt::format("credentials come from {} (remove it to take them from the configuration)", state));
    }
    // From 0 to 4. Just the two ends are complete settings: four can be used as they are, none
    // leads on to the enrolment token, and 1 to 3 are reported as a problem.
    const int given = int{c.device_id.has_value()} + int{c.device_token.has_value()} +
                      int{c.device_certificate_pem.has_value()} + int{c.device_private_key_pem.has_value()};
    if (given == 4) {
        return;
    }
    if (given > 0) {
        findings.problem(have_state, fmt::format("credentials: {} of device_id, device_token, "
                                                 "device_certificate_pem, device_private_key_pem given; the "
                                                 "agent needs all four or none",
                                                 given));
        return;
    }
    if (!c.device_enrollment_token) {
        findings.problem(have_state,
                         fmt::format("credentials: none, and no device_enrollment_token: the agent "
                                     "stops with \"No enrollment token specified\"; {}",
                                     kLocalOnlyHint));
        return;
    }
    // With a state file there is nothing left to enrol, and the note at the top has already named
    // the source.
    if (!have_state) {
        findings.note(
            fmt::format("credentials: the first start enrols at {}enroll and retries every 5 s "
                        "until the device API answers; {}",
                        backend::backend_base_url(), kLocalOnlyHint));
    }
}

// The built-in default address of an unconfigured build is a reserved
// example name: nothing answers there.
bool is_example_address(const std::string& base_url) {
    auto parsed = url::parse(base_url);
    if (!parsed) {
        // An address that can't be parsed is not called an example here.
        return false;
    }
    const std::string& host = parsed->host;
    // The leading dot matters: "api.example" matches, "myexample" does not.
    if (host == "example" || host.ends_with(".example")) {
        return true;
    }
    return std::ranges::any_of(
        std::array<std::string_view, 3>{"example.com", "example.net", "example.org"},
        [&](std::string_view name) {
            // The name itself, or a name below it ("x.example.com").
            return host.ends_with(name) &&
                   (host.size() == name.size() || host[host.size() - name.size() - 1] == '.');
        });
}

// The device API is needed as soon as one of three things holds: manifests have no other source,
// reports are sent, or there is a token to enrol with.
bool uses_device_api(const config::Config& c) {
    return !c.manifest_url || !c.disable_reporting || c.device_enrollment_token.has_value();
}

void check_device_api(const config::Config& c, bool enrols, Findings& findings) {
    const std::string base = backend::backend_base_url();
    if (!uses_device_api(c) || !is_example_address(base)) {
        return;
    }
    // An error when the agent would have to enrol, because it would not get past that; otherwise a
    // warning, as the agent can still start.
    findings.problem(!enrols,
                     fmt::format("device API: {} is the example address this agent was built with, "
                                 "where nothing answers{}; build with "
                                 "-DQOR_DEFAULT_BACKEND_URL=https://your.device.api/ or set "
                                 "MORVANE_BACKEND_DEVICE",
                                 base, enrols ? " (the first start would retry enrolment for ever)" : ""));
}

// Whether the agent can make the directory: the nearest existing ancestor
// must be a directory it may write to. Nothing is created here.
void check_persistent_directory(const config::Config& c, Findings& findings) {
    std::filesystem::path dir = c.persistent_directory;
    std::error_code ec;
    // Climbs towards the root: for /data/a/b with just /data present it stops at /data.
    // symlink_status() doesn't follow links, so a dangling link counts as present and is then
    // reported as being in the way.
    while (!dir.empty() && !std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) {
        // With another error, such as denied permission, it is not known whether the path exists;
        // climbing further would judge the wrong directory.
        if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
            break;
        }
        // The root is its own parent, so without this the loop would not end.
        if (dir == dir.parent_path()) {
            break;
        }
        dir = dir.parent_path();
    }
    // A relative path such as "data" has an empty parent, which stands for the working directory.
    if (dir.empty()) {
        dir = ".";
    }
    const std::string where = qor::quoted(dir.string());
    // This call does follow links, so a link to a directory is accepted.
    if (!std::filesystem::is_directory(dir, ec)) {
        findings.error(
            fmt::format("persistent_directory: {} is in the way and is not a directory; the agent "
                        "can't create {}",
                        where, qor::quoted(c.persistent_directory)));
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        // Making an entry in a directory takes both write and search permission. access() tests
        // them for the real user of this process, so the answer depends on who runs the check.
        findings.error(
            fmt::format("persistent_directory: can't create {}: {} is not writable by this user "
                        "({}); run the check as the agent's user",
                        qor::quoted(c.persistent_directory), where, std::strerror(errno)));
    }
}

void check_metadata_path(const config::Config& c, Findings& findings) {
    // Worth a warning and no more, since the agent carries on without the file.
    if (c.metadata_path && !platform::exists(*c.metadata_path)) {
        findings.warning(
            fmt::format("metadata_path: {} does not exist; the agent logs \"No metadata file "
                        "present\" and uploads nothing",
                        qor::quoted(*c.metadata_path)));
    }
}

void check_behaviour(const config::Config& c, Findings& findings) {
    // The note comes out even when a part is missing and shows the gap in its place; the error
    // after it is what raises the exit status to 2.
    if (c.bootloader) {
        findings.note(
            fmt::format("bootloader: {}: root-file-system updates to {} and {}; the agent restarts "
                        "the device with {}",
                        config::to_string(*c.bootloader), c.part_a.value_or("(part_a missing)"),
                        c.part_b.value_or("(part_b missing)"), c.reboot_command.value_or("reboot")));
        if (!c.part_a || !c.part_b) {
            findings.error("bootloader: part_a and part_b are both required with a bootloader mode");
        }
    }
    // An unset value counts as false.
    if (c.skip_signature.value_or(false)) {
        findings.warning("skip_signature: true: a manifest with an empty signature is installed unverified");
    }
    if (!c.single_check && !c.stop_after_download) {
        findings.note(
            fmt::format("the agent keeps running and checks every {} s, `install` included; "
                        "\"single_check\": true makes it stop after one check",
                        c.polling_interval_s.count()));
    }
    // A local manifest doesn't by itself keep the agent off the network; these two settings would
    // still send something to the device API.
    if (is_local_path(c.manifest_url)) {
        if (!c.disable_reporting) {
            findings.warning(fmt::format(
                "disable_reporting: manifests come from a local file, but status reports still go to {} "
                "(queued in state.json while it cannot be reached); set \"disable_reporting\": true",
                backend::backend_base_url()));
        }
        if (c.metadata_path) {
            findings.warning(
                "metadata_path: uploaded to the device API at every start, retried every second "
                "until it is taken; remove it for a local-only install");
        }
    }
}

}  // namespace

// Returns 2 after an error, 1 after warnings alone and 0 otherwise. Two failures end it early, an
// unreadable file and a refusal by the loader, because the later checks need a loaded
// configuration.
int check_config(const std::string& path) {
    Findings findings;
    auto text = platform::read_text_file(path);
    if (!text) {
        findings.error(fmt::format("can't read {}: {}", path, one_line(text.error())));
        return findings.finish();
    }
    auto doc = json::parse(*text);
    // Broken JSON or another top-level type is passed over without a finding: the loader reads the
    // same file below, and its refusal is what gets printed.
    if (doc && doc->type == json::Value::Type::Object) {
        check_members(*doc, findings);
    }
    config::Args args;
    args.config = path;
    auto loaded = config::load_config_from(args);
    if (!loaded) {
        findings.error(fmt::format("the agent refuses it: {}", one_line(loaded.error())));
        // Findings from check_members() are already printed and counted, so the summary includes
        // them.
        return findings.finish();
    }
    check_credentials(*loaded, findings);
    check_persistent_directory(*loaded, findings);
    check_metadata_path(*loaded, findings);
    // Enrolment lies ahead when there is no device_id, a token is given and no state.json exists
    // yet. check_device_api() needs this to choose between an error and a warning.
    const bool enrols = !loaded->device_id && loaded->device_enrollment_token &&
                        !platform::exists(platform::join(loaded->persistent_directory, "state.json"));
    check_device_api(*loaded, enrols, findings);
    check_behaviour(*loaded, findings);
    return findings.finish();
}

}  // namespace qor::tools
