/*
 * Checks how configuration text becomes a Config, in two layers. parse_config_json is run on
 * strings to pin defaults, accepted spellings, key parsing and exact error positions.
 * load_config_from is then run on files in a temporary directory, where the configuration, an
 * optional identity file and the command line are merged and validated. Most parsing cases append
 * members to the minimal document from config_text, so changing that document shifts the expected
 * columns.
 */
#include "config/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace qor::config {
namespace {

// Accepted as an eddsa key without a prefix. Its 56 base64 characters count towards the columns
// expected below.
constexpr std::string_view kKey = "RWRVBn8u9fykbimMdM37jMucdoeqOKGYPUfNqEqWC0h+3MY3PtYLxALA";

// A valid file with `extra` members added at the end.
std::string config_text(std::string_view extra = "") {
    // Doubled braces are fmt escapes for literal ones. The last placeholder sits before the
    // closing brace, so a non-empty `extra` must start with a comma. With the key filled in and
    // `extra` empty the text is 115 characters long, which puts the first character of `extra` at
    // column 115.
    return fmt::format(R"({{"persistent_directory":"/d","name":"n","public_keys":["{}"]{}}})", kKey, extra);
}

// Returning "ok" for success lets one table hold accepted and rejected texts, and a text that
// wrongly parses shows up as a mismatch instead of a read of an error that isn't there.
std::string parse_error(const std::string& text) {
    auto c = parse_config_json(text);
    return c ? std::string("ok") : c.error().message();
}

TEST(ConfigJson, DefaultsForAbsentKeys) {
    auto c = parse_config_json(config_text());
    ASSERT_TRUE(c) << c.error().report();
    EXPECT_EQ(c->persistent_directory, "/d");
    // From here to the reporting type the values are defaults, since config_text has none of these
    // keys.
    EXPECT_EQ(c->polling_interval_s, std::chrono::seconds(3600));
    EXPECT_EQ(c->network_timeout, std::chrono::seconds(30));
    EXPECT_FALSE(c->bootloader);
    EXPECT_FALSE(c->disable_reporting || c->single_check || c->stop_after_download ||
                 c->disable_self_update || c->anti_rollback_enable);
    // These are optionals, so the test is that they are empty, not that they hold false.
    // skip_signature keeps absent and false apart: the next test gives false and sees Some(false).
    EXPECT_FALSE(c->skip_signature || c->manifest_url || c->device_id || c->identity_path);
    EXPECT_EQ(c->mqtt_reporting_type, MqttReportingType::MorvaneEvents);
    ASSERT_EQ(c->public_keys.size(), 1u);
    EXPECT_EQ(kind_name(c->public_keys[0]), "eddsa");
}

TEST(ConfigJson, ReadsEveryKey) {
    // The string values differ from one another, so one stored in the wrong member shows in the
    // dump. Durations are strings, and "+5" is read as 5 seconds.
    auto c = parse_config_json(
        R"({"persistent_directory":"/p","manifest_url":"https://m","device_enrollment_token":"e",)"
        R"("device_id":"i","device_token":"t","name":"dev","polling_interval_s":"+5","network_timeout":"7",)"
        R"("public_keys":["ecdsa:AQID"],"bootloader":"custom","part_a":"/a","part_b":"/b",)"
        R"("switch_part_command":"sw","determine_boot_part_script":"det","backup_manifest_url":"https://b",)"
        R"("disable_reporting":true,"mqtt_url":"mqtts://q","mqtt_ca_cert_pem":"ca",)"
        R"("device_certificate_pem":"cert","device_private_key_pem":"key","mqtt_reporting_type":"morvane-events",)"
        R"("skip_signature":false,"metadata_path":"/meta","identity_path":"/id","single_check":true,)"
        R"("stop_after_download":true,"disable_self_update":true,"anti_rollback_enable":true})");
    ASSERT_TRUE(c) << c.error().report();
    // The JSON has no cli member; load_config_from fills it. It is set by hand here to give the
    // dump a known path.
    c->cli.config = "c.json";
    // Both tokens and the private key must appear as <redacted>, while the certificate is printed.
    // boot_directory is still empty because it is derived on loading, not on parsing.
    EXPECT_EQ(
        to_debug_string(*c),
        R"(Config { persistent_directory: "/p", boot_directory: "", manifest_url: Some("https://m"), )"
        R"(device_enrollment_token: <redacted>, device_id: Some("i"), device_token: <redacted>, )"
        R"(name: "dev", polling_interval_s: 5s, network_timeout: 7s, )"
        R"(public_keys: [EcDsaPublicKey: not printed], bootloader: Some(Custom), part_a: Some("/a"), )"
        R"(part_b: Some("/b"), switch_part_command: Some("sw"), determine_boot_part_script: Some("det"), )"
        R"(backup_manifest_url: Some("https://b"), disable_reporting: true, mqtt_url: Some("mqtts://q"), )"
        R"(mqtt_ca_cert_pem: Some("ca"), device_certificate_pem: Some("cert"), )"
        R"(device_private_key_pem: <redacted>, mqtt_reporting_type: MorvaneEvents, )"
        R"(skip_signature: Some(false), metadata_path: Some("/meta"), identity_path: Some("/id"), )"
        R"(single_check: true, stop_after_download: true, disable_self_update: true, )"
        R"(anti_rollback_enable: true, reboot_command: None, confirm_part_command: None, fw_env_config: None, cli: Args { command: None, config: "c.json", log_level: "error", )"
        R"(log_file: None } })");
}

TEST(ConfigJson, Durations) {
    // The value starts at column 137: 114 characters of the base text, then 22 for the comma, key
    // and colon. An error in a string points at its closing quote, so "5m" fails at 140. The
    // largest accepted number is 2^64 - 1, and one more is reported as too large. A bare number is
    // refused even when its value would fit.
    const std::pair<std::string_view, std::string> cases[] = {
        {R"("300")", "ok"},
        {R"("+300")", "ok"},
        {R"("18446744073709551615")", "ok"},
        {R"("")", "cannot parse integer from empty string at line 1 column 138"},
        {R"("5m")", "invalid digit found in string at line 1 column 140"},
        {R"("+")", "invalid digit found in string at line 1 column 139"},
        {R"("-1")", "invalid digit found in string at line 1 column 140"},
        {R"(" 1")", "invalid digit found in string at line 1 column 140"},
        {R"("18446744073709551616")", "number too large to fit in target type at line 1 column 158"},
        {"300", "invalid type: integer `300`, expected a string at line 1 column 139"},
        {"null", "invalid type: null, expected a string at line 1 column 140"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse_error(config_text(fmt::format(R"(,"polling_interval_s":{})", value))), expected)
            << value;
    }
    // network_timeout takes the same string form, plus sign included.
    EXPECT_EQ(parse_config_json(config_text(R"(,"network_timeout":"+300")"))->network_timeout,
              std::chrono::seconds(300));
    // Beyond the signed range the interval saturates instead of wrapping negative.
    EXPECT_EQ(
        parse_config_json(config_text(R"(,"polling_interval_s":"18446744073709551615")"))->polling_interval_s,
        std::chrono::seconds::max());
}

TEST(ConfigJson, Enumerations) {
    // A variant may also be written as an object with the variant as key and null as value. A
    // plain null means the same as leaving the key out.
    const std::pair<std::string_view, std::optional<Bootloader>> spellings[] = {
        {R"("MorvaneUboot")", Bootloader::MorvaneUboot},
        {R"("Morvane-Uboot")", Bootloader::MorvaneUboot},
        {R"("RaspberryPi")", Bootloader::RaspberryPi},
        {R"("raspberrypi")", Bootloader::RaspberryPi},
        {R"("Custom")", Bootloader::Custom},
        {R"("custom")", Bootloader::Custom},
        {R"({"custom":null})", Bootloader::Custom},
        {"null", std::nullopt},
    };
    for (const auto& [value, expected] : spellings) {
        auto c = parse_config_json(config_text(fmt::format(R"(,"bootloader":{})", value)));
        ASSERT_TRUE(c) << value << ": " << c.error().message();
        EXPECT_EQ(c->bootloader, expected) << value;
    }
    // The message lists one spelling per variant, not the accepted aliases. The value fills
    // columns 129 to 135, and the error points at its last character.
    EXPECT_EQ(
        parse_error(config_text(R"(,"bootloader":"uboot")")),
        "unknown variant `uboot`, expected one of `MorvaneUboot`, `RaspberryPi`, `Custom` at line 1 column "
        "135");
    EXPECT_EQ(parse_error(config_text(R"(,"bootloader":1)")),
              "invalid type: integer `1`, expected enum Bootloader at line 1 column 129");

    // There is a single variant with three spellings. Unlike bootloader this member is not
    // optional, so null is an error below and not a way to ask for the default.
    for (std::string_view ok : {"MorvaneEvents", "Morvane-Events", "morvane-events"}) {
        EXPECT_EQ(parse_error(config_text(fmt::format(R"(,"mqtt_reporting_type":"{}")", ok))), "ok") << ok;
    }
    EXPECT_EQ(parse_error(config_text(R"(,"mqtt_reporting_type":"Events")")),
              "unknown variant `Events`, expected `MorvaneEvents` at line 1 column 145");
    EXPECT_EQ(parse_error(config_text(R"(,"mqtt_reporting_type":null)")),
              "invalid type: null, expected enum MqttReportingType at line 1 column 141");
}

TEST(ConfigJson, ObjectRules) {
    const std::pair<std::string, std::string> cases[] = {
        {config_text(R"(,"unknown":{"deep":[1,null]})"), "ok"},
        {config_text(R"(,"name":"again")"), "duplicate field `name` at line 1 column 121"},
        {R"({"name":"n","public_keys":[]})", "missing field `persistent_directory` at line 1 column 29"},
        {config_text() + " x", "trailing characters at line 1 column 117"},
        {config_text() + " \n\t", "ok"},
        {config_text(R"(,"single_check":null)"),
         "invalid type: null, expected a boolean at line 1 column 134"},
        {config_text(R"(,"single_check":"true")"),
         "invalid type: string \"true\", expected a boolean at line 1 column 136"},
        {R"({"persistent_directory":null})", "invalid type: null, expected path string at line 1 column 28"},
        {R"({"persistent_directory":"/d","name":null})",
         "invalid type: null, expected a string at line 1 column 40"},
        {R"({"persistent_directory":"/d","public_keys":null})",
         "invalid type: null, expected a sequence at line 1 column 47"},
        {R"({"persistent_directory":"/d","public_keys":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 45"},
        {R"({"persistent_directory":"/d","public_keys":["x"]})",
         "invalid eddsa signing key at line 1 column 47"},
        {config_text(R"(,"manifest_url":null,"part_a":null,"skip_signature":null,"metadata_path":null)"),
         "ok"},
        {"[]", "invalid length 0, expected struct Config with 31 elements at line 1 column 2"},
        {"\"x\"", "invalid type: string \"x\", expected struct Config at line 1 column 3"},
        {"{\n  \"persistent_directory\": 5\n}",
         "invalid type: integer `5`, expected path string at line 2 column 27"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(parse_error(text), expected) << text;
    }
}

TEST(ConfigJson, FirstBadValueInTheFileIsReported) {
    // Both values are wrong, and the one that comes first in the text is reported, although
    // persistent_directory is declared before single_check. Values are therefore checked as they
    // are read.
    EXPECT_EQ(parse_error(R"({"single_check":1,"persistent_directory":2})"),
              "invalid type: integer `1`, expected a boolean at line 1 column 17");
}

TEST(ConfigJson, ArrayFormInDeclarationOrder) {
    // An array gives the members by position, 31 in all, without boot_directory. Adding, removing
    // or moving a member that is read from JSON means changing this text and the count in the
    // length error above.
    std::string text = fmt::format(R"(["/d",null,null,null,null,"n","1","2",["{}"],null)", kKey);
    text +=
        R"(,null,null,null,null,null,false,null,null,null,null,"MorvaneEvents",null,null,null,true,false,false,false,null,null,null])";
    auto c = parse_config_json(text);
    ASSERT_TRUE(c) << c.error().message();
    // The durations are elements 7 and 8, and single_check is element 25, the only true in the
    // list. A shift by one position would break these checks.
    EXPECT_EQ(c->polling_interval_s, std::chrono::seconds(1));
    EXPECT_EQ(c->network_timeout, std::chrono::seconds(2));
    EXPECT_TRUE(c->single_check);
}

TEST(PublicKey, EntryKinds) {
    // 65 bytes: an uncompressed point shape; base64 ends with one "=".
    const std::string point =
        "BAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string ed_upper =
        "RUQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // "ED" + 40 zero bytes
    const std::string wrong_alg = "RXgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";  // "Ex"
    const std::string short_ed = "RWQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";       // 39 bytes
    // An entry without a known prefix is tried as eddsa, which is why "ecdsa" without its colon
    // and the upper-case "ECDSA:" report an eddsa error. An eddsa key is two algorithm bytes and
    // 40 more, and even a trailing newline is refused. After "ecdsa:" only the base64 is checked,
    // so three bytes or none at all pass, with or without padding. One leftover character cannot
    // encode a byte, and "-" is outside the standard alphabet. Padding after a complete group of
    // four is refused too.
    const std::pair<std::string, std::string> cases[] = {
        {std::string(kKey), "eddsa"},
        {ed_upper, "eddsa"},
        {wrong_alg, "invalid eddsa signing key"},
        {short_ed, "invalid eddsa signing key"},
        {std::string(kKey) + "\n", "invalid eddsa signing key"},
        {"", "invalid eddsa signing key"},
        {"ecdsa", "invalid eddsa signing key"},
        {"ECDSA:" + point, "invalid eddsa signing key"},
        {"ecdsa:" + point, "ecdsa"},
        {"ecdsa:" + point.substr(0, point.size() - 1), "ecdsa"},
        {"ecdsa:", "ecdsa"},
        {"ecdsa:AQID", "ecdsa"},
        {"ecdsa:A", "invalid ecdsa signing key"},
        {"ecdsa:AQ-D", "invalid ecdsa signing key"},
        {"pivit:MIIB", "pivit"},
        {"pivit:MIIB====", "invalid pivit certificate"},
        {"pivit:M", "invalid pivit certificate"},
    };
    for (const auto& [entry, expected] : cases) {
        auto key = parse_public_key(entry);
        EXPECT_EQ(key ? std::string(kind_name(*key)) : key.error().message(), expected) << entry;
    }
    // The algorithm bytes are stored as written, so "ED" is not folded into the other accepted
    // spelling.
    auto ed = parse_public_key(ed_upper);
    EXPECT_EQ(std::get<EdDsaPubkey>(*ed).algorithm, (std::array<std::uint8_t, 2>{'E', 'D'}));
    // "AQID" is base64 for the bytes 1, 2, 3. The same text passes as a pivit entry below, so the
    // certificate's structure is not examined at this stage. The debug form lists those bytes but
    // withholds the ecdsa ones.
    EXPECT_EQ(std::get<EcDsaPubkey>(*parse_public_key("ecdsa:AQID")).bytes, "\x01\x02\x03");
    EXPECT_EQ(to_debug_string(*parse_public_key("ecdsa:" + point)), "EcDsaPublicKey: not printed");
    EXPECT_EQ(to_debug_string(*parse_public_key("pivit:AQID")), "PivitPubcert { der: [1, 2, 3] }");
}

// ---- loading ------------------------------------------------------------------

class LoadConfig : public testing::Test {
protected:
    // gtest builds a new fixture for each test, so no files carry over from one test to the next.
    test::TempDir dir;

    // args is a copy because its config path is replaced with that of the file just written. A
    // test that needs another path calls load_config_from itself.
    Result<Config> load(const std::string& text, Args args = {}) {
        args.config = dir.write("config.json", text);
        return load_config_from(args);
    }
    // Uses report(), whose "Caused by:" part carries the underlying parse or system error.
    std::string load_report(const std::string& text) {
        auto c = load(text);
        return c ? std::string("ok") : c.error().report();
    }
};

TEST_F(LoadConfig, MinimalFileAndDerivedDirectories) {
    auto c = load(config_text());
    ASSERT_TRUE(c) << c.error().report();
    // The file says "/d". Loading keeps that as boot_directory and moves persistent_directory to a
    // subdirectory of it.
    EXPECT_EQ(c->persistent_directory, "/d/morvane-persist");
    EXPECT_EQ(c->boot_directory, "/d");
    EXPECT_EQ(c->cli.config, dir.file("config.json"));
}

TEST_F(LoadConfig, InstallReplacesManifestUrl) {
    Args args;
    args.command = InstallCommand{"rel/m.json"};
    auto c = load(config_text(R"(,"manifest_url":"https://configured")"), args);
    ASSERT_TRUE(c);
    // The install argument wins over the configured URL and is kept as typed; a relative path is
    // not resolved.
    EXPECT_EQ(c->manifest_url, "rel/m.json");
}

TEST_F(LoadConfig, UnopenableFileNamesPathAndOsError) {
    Args args;
    args.config = dir.file("missing.json");
    EXPECT_EQ(
        load_config_from(args).error().report(),
        fmt::format("Can't open configuration file: {}. Invoke qor with --help for more info\n\nCaused by:\n"
                    "    No such file or directory (os error 2)",
                    args.config));
    // On Linux a directory can be opened for reading and fails only at the read, so this error
    // comes from the later step and has a different heading from the missing file's.
    args.config = dir.path();
    EXPECT_EQ(load_config_from(args).error().report(),
              "can't parse configuration file\n\nCaused by:\n    Is a directory (os error 21)");
}

TEST_F(LoadConfig, ValidationMessagesInOrder) {
    // Several texts break more than one rule, which fixes the order of the checks. The relative
    // identity path is reported before the lone device_id, the lone device_id before the missing
    // name, and the missing name before the empty key list. The last case shows that
    // skip_signature does not lift the need for a public key.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"persistent_directory":"/d","polling_interval_s":300})",
         "can't parse configuration file\n\nCaused by:\n"
         "    invalid type: integer `300`, expected a string at line 1 column 53"},
        {R"({"persistent_directory":"/d","identity_path":"rel/id.json","device_id":"x"})",
         "Identity file path must be absolute. Got: rel/id.json"},
        {config_text(fmt::format(R"(,"identity_path":"{}")", dir.file("none.json"))),
         "unable to read identity file specified\n\nCaused by:\n    No such file or directory (os error 2)"},
        {config_text(R"(,"device_id":"x")"),
         "Invalid configuration. Either both device_id and device_token must be specified, or neither should "
         "be "
         "present"},
        {config_text(R"(,"device_token":"x")"),
         "Invalid configuration. Either both device_id and device_token must be specified, or neither should "
         "be "
         "present"},
        {R"({"persistent_directory":"/d","device_id":"x","public_keys":[]})",
         "Invalid configuration. Either both device_id and device_token must be specified, or neither should "
         "be "
         "present"},
        {R"({"persistent_directory":"/d","public_keys":[]})",
         "Unable to find 'name' in config or identity file"},
        {R"({"persistent_directory":"/d","name":"n","skip_signature":true})", "no public key found"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(load_report(text), expected) << text;
    }
}

TEST_F(LoadConfig, IdentityFileLayer) {
    const std::string id_path = dir.file("identity.json");
    // Rewrites the identity file and loads a configuration that points at it. That configuration
    // has no name of its own, so each call decides whether the name comes from `identity`, from
    // `extra` or from both. As in config_text, `extra` starts with a comma.
    const auto with_identity = [&](std::string_view identity, std::string_view extra = "") {
        test::write_file(id_path, identity);
        return load(
            fmt::format(R"({{"persistent_directory":"/d","public_keys":["{}"],"identity_path":"{}"{}}})",
                        kKey, id_path, extra));
    };

    auto c = with_identity(R"({"name":"from-id","device_id":"i","device_token":"t","other":1})");
    ASSERT_TRUE(c) << c.error().report();
    EXPECT_EQ(c->name, "from-id");
    EXPECT_EQ(c->device_id, "i");

    // A null in the identity file leaves the configured value in place, while members that have a
    // value are taken over.
    c = with_identity(R"({"name":null,"device_enrollment_token":"tok"})", R"(,"name":"configured")");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "configured");
    EXPECT_EQ(c->device_enrollment_token, "tok");

    // An empty string is not null: it replaces "configured", and the merged name then counts as
    // missing.
    EXPECT_EQ(with_identity(R"({"name":""})", R"(,"name":"configured")").error().message(),
              "Unable to find 'name' in config or identity file");
    // The pair rule is applied after merging, so a device_id that comes from the identity file
    // alone is caught as well.
    EXPECT_EQ(
        with_identity(R"({"device_id":"only"})", R"(,"name":"n")").error().message(),
        "Invalid configuration. Either both device_id and device_token must be specified, or neither should "
        "be present");
    // Columns count within the identity file, not the configuration.
    EXPECT_EQ(with_identity(R"({"name":1})").error().report(),
              "unable to parse identity file\n\nCaused by:\n"
              "    invalid type: integer `1`, expected a string at line 1 column 9");
    EXPECT_EQ(with_identity(R"({"name":"a","name":"b"})").error().report(),
              "unable to parse identity file\n\nCaused by:\n    duplicate field `name` at line 1 column 18");
    // Bad UTF-8 is reported as a read failure, so it is found before the text is parsed as JSON.
    EXPECT_EQ(with_identity("{\"name\":\"\xff\"}").error().report(),
              "unable to read identity file specified\n\nCaused by:\n    stream did not contain valid UTF-8");
}

}  // namespace
}  // namespace qor::config
