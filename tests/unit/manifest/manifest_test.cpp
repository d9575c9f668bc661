/*
 * Checks how a manifest turns into JSON text and back, how it prints for debugging, and when it
 * reaches the disk. The text tests start from literal manifests or a small struct and compare
 * results with exact strings, so a change in key order, escaping or error wording fails here. The
 * file tests work in a temporary directory owned by the fixture. There a manifest carries its own
 * target path, a status change sets that path, and a separate save call does the writing.
 */
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor::manifest {
namespace {

// The smallest release: absent fields are written as null, every key in
// writing order.
constexpr std::string_view kMinimal =
    R"({"comment":null,"id":"a","ts":"t","version":3,"name":"n","signature":"","pre_install":null,)"
    R"("post_install":null,"post_reboot":null,"rootfs":null,"files":[{"name":"f","install_location":"C:\\x",)"
    R"("download_location":"u","hash":"h","pre_install":null,"post_install":null}],"status":null,"path":null})";

// Every field present, in writing order, so it must come back byte for byte.
constexpr std::string_view kFull =
    R"({"comment":"c","id":"id1","ts":"2024-01-01T00:00:00Z","version":4294967295,"name":"rel",)"
    R"("signature":"c2ln","pre_install":"pre","post_install":"post","post_reboot":"reboot",)"
    R"("rootfs":{"name":"img","download_location":"https://x/img","hash":"hh","pre_install":null,)"
    R"("post_install":"p"},"files":[{"name":"a","install_location":"/opt/a","download_location":)"
    R"("inline://abc","hash":"h1","pre_install":null,"post_install":null,"file_type":"archive"},)"
    R"({"name":"b","install_location":"/opt/b","download_location":"https://x/b","hash":"h2",)"
    R"("pre_install":"x","post_install":null}],"status":"FailInstall","path":null})";

// The struct form of kMinimal, so the two must change together. The last three empty values of the
// file entry are its two commands and file_type: the commands come out as null, while an empty
// file_type leaves its key out of the text.
ManifestInfo minimal() {
    ManifestInfo m;
    m.id = "a";
    m.ts = "t";
    m.version = 3;
    m.name = "n";
    m.files.push_back(FileEntry{"f", "C:\\x", "u", "h", {}, {}, {}});
    return m;
}

// Turns a failed write into text that starts with "error: ", so a comparison fails and shows the
// reason.
std::string serialized(const ManifestInfo& m) {
    auto s = serialize_manifest(m);
    return s ? *s : "error: " + s.error().report();
}

TEST(ManifestJson, WritesAbsentFieldsAsNullInKeyOrder) {
    EXPECT_EQ(serialized(minimal()), kMinimal);
}

// Text is compared, not structs, because a struct comparison would miss a changed key order or
// spacing. The second pass checks that written output is itself accepted as input.
TEST(ManifestJson, RoundTripsByteForByte) {
    for (std::string_view text : {kMinimal, kFull}) {
        auto m = parse_manifest(text);
        ASSERT_TRUE(m) << m.error().report();
        EXPECT_EQ(serialized(*m), text);
        auto again = parse_manifest(serialized(*m));
        ASSERT_TRUE(again);
        EXPECT_EQ(serialized(*again), text);
    }
    // The loop has already asserted that kFull parses, so the result is used without another
    // check. 4294967295 is the largest u32. The second file has no file_type key, which reads as
    // empty and not as an error.
    auto m = parse_manifest(kFull);
    EXPECT_EQ(m->version, 4294967295u);
    EXPECT_EQ(m->status, UpdateStatus::FailInstall);
    EXPECT_TRUE(m->files[0].is_archive());
    EXPECT_FALSE(m->files[1].file_type);
}

TEST(ManifestJson, EscapesExactlyTheListedCharacters) {
    ManifestInfo m = minimal();
    m.comment = std::string("q\" b\\ \b\t\n\f\r \x01\x1f / \x7f \xC3\xA9");
    const std::string out = serialized(m);
    EXPECT_NE(out.find(R"("comment":"q\" b\\ \b\t\n\f\r \u0001\u001f / )"
                       "\x7f \xC3\xA9\""),
              std::string::npos)
        << out;
    auto back = parse_manifest(out);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->comment, m.comment);
}

TEST(ManifestJson, AcceptedForms) {
    // Status by name or as a unit-variant object.
    std::string by_name(kMinimal);
    // 13 is the length of "status":null, so key and value are swapped together and the text around
    // them stays valid JSON. In the same way, 11 below is the length of "path":null.
    by_name.replace(by_name.find(R"("status":null)"), 13, R"("status":"Pass")");
    EXPECT_EQ(parse_manifest(by_name)->status, UpdateStatus::Pass);
    std::string by_object(kMinimal);
    by_object.replace(by_object.find(R"("status":null)"), 13, R"("status":{"Inhibited":null})");
    EXPECT_EQ(parse_manifest(by_object)->status, UpdateStatus::Inhibited);

    // Unknown keys are dropped; a path in the text is not kept.
    std::string extra(kMinimal);
    extra.replace(extra.find(R"("path":null)"), 11, R"("path":"/somewhere","extra":{"a":[1]})");
    auto m = parse_manifest(extra);
    ASSERT_TRUE(m) << m.error().report();
    EXPECT_EQ(m->path, std::nullopt);
    EXPECT_EQ(serialized(*m), kMinimal);

    // Optional keys may be absent; the array form holds every field in order.
    auto sparse = parse_manifest(R"({"files":[],"id":"i","ts":"t","version":0,"name":"n","signature":""})");
    ASSERT_TRUE(sparse) << sparse.error().report();
    // Thirteen positions in writing order, and seven for a file entry, whose last is file_type.
    // Position alone gives a value its meaning, so a field added in the middle shifts those after
    // it.
    auto array = parse_manifest(
        R"([null,"i","t",1,"n","",null,null,null,null,[["f","/x","u","h",null,null,null]],"Pass",null])");
    ASSERT_TRUE(array) << array.error().report();
    EXPECT_EQ(array->files.at(0).install_location, "/x");
    EXPECT_EQ(array->status, UpdateStatus::Pass);
}

TEST(ManifestJson, RefusalsNameTheReadersProblem) {
    // Edits the first match in a fresh copy of kMinimal. If the fragment is not there, find gives
    // npos and replace throws std::out_of_range, so an outdated fragment cannot slip through as an
    // unedited manifest.
    const auto replaced = [](std::string_view from, std::string_view to) {
        std::string t(kMinimal);
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // Pairs an input with part of the expected cause. For a number, the column is that of its last
    // character, counted from 1: the version starts at column 45, so the ten digits of 4294967296
    // end at 54 and -1 ends at 46. The last input has 11 array items instead of 13.
    const std::pair<std::string, std::string> cases[] = {
        {replaced(R"("version":3)", R"("version":4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 54"},
        {replaced(R"("version":3)", R"("version":-1)"),
         "invalid value: integer `-1`, expected u32 at line 1 column 46"},
        {replaced(R"("status":null)", R"("status":"Inhibit")"), "unknown variant `Inhibit`, expected one of"},
        {replaced(R"("status":null)", R"("status":"pass")"), "unknown variant `pass`"},
        {replaced(R"("status":null)", R"("status":{"Pass":1})"),
         "invalid type: integer `1`, expected unit variant"},
        {replaced(R"("id":"a")", R"("id":"a","id":"b")"), "duplicate field `id`"},
        {replaced(R"("ts":"t",)", ""), "missing field `ts`"},
        {replaced(R"("hash":"h",)", ""), "missing field `hash`"},
        {replaced(R"("path":null)", R"("path":7)"), "invalid type: integer `7`, expected a string"},
        {std::string(kMinimal) + "x", "trailing characters at line 1 column"},
        {R"([null,"i","t",1,"n","",null,null,null,null,[]])",
         "invalid length 11, expected struct ManifestInfo"},
    };
    for (const auto& [text, cause] : cases) {
        auto m = parse_manifest(text);
        ASSERT_FALSE(m) << text;
        EXPECT_EQ(m.error().message(), "invalid manifest format");
        // The outer message is the same for all these refusals and the detail sits in the cause,
        // so the pointer is asserted before it is read.
        ASSERT_NE(m.error().cause(), nullptr);
        EXPECT_NE(m.error().cause()->message().find(cause), std::string::npos)
            << m.error().cause()->message() << "\nwanted: " << cause;
    }
}

TEST(ManifestJson, FirstProblemInTheTextIsNamed) {
    // The version has the wrong type and id is missing too. The type error wins because it is met
    // first, at the closing quote in column 14. A missing key is known only at the closing brace,
    // which is column 21 in the second text.
    auto m = parse_manifest(R"({"version":"3","files":[]})");
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().cause()->message(), "invalid type: string \"3\", expected u32 at line 1 column 14");
    auto missing = parse_manifest(R"({"files":[],"ts":"t"})");
    EXPECT_EQ(missing.error().cause()->message(), "missing field `id` at line 1 column 21");
}

TEST(ManifestJson, NonUtf8PathCannotBeWritten) {
    ManifestInfo m = minimal();
    // The byte 0xff cannot occur in UTF-8, so writing must report an error instead of altering the
    // path.
    m.path = std::string("/tmp/\xff");
    EXPECT_EQ(serialize_manifest(m).error().message(), "path contains invalid UTF-8 characters");
}

TEST(ManifestDebug, Renderings) {
    EXPECT_EQ(to_debug_string(FileEntry{"f", "/x", "u", "h", {}, {}, {}}),
              R"(FileEntry { name: "f", install_location: "/x", download_location: "u", hash: "h", )"
              R"(pre_install: None, post_install: None, file_type: None })");
    EXPECT_EQ(to_debug_string(RootfsEntry{"r", "u", "h", std::string("a\"b"), {}}),
              R"(RootfsEntry { name: "r", download_location: "u", hash: "h", pre_install: Some("a\"b"), )"
              R"(post_install: None })");
    ManifestInfo m = minimal();
    m.status = UpdateStatus::Pass;
    // Top-level fields get a line each, indented by four spaces, while a file entry stays on one
    // line indented by eight.
    const std::string pretty = to_pretty_string(m);
    EXPECT_TRUE(pretty.starts_with("Manifest {\n    comment: None,\n    id: \"a\",\n")) << pretty;
    EXPECT_NE(pretty.find("\n    status: Some(Pass),\n    path: None,\n}"), std::string::npos) << pretty;
    EXPECT_NE(pretty.find("        FileEntry { name: \"f\""), std::string::npos) << pretty;
}

class ManifestFiles : public ::testing::Test {
protected:
    test::TempDir dir;
    // Members are built in declaration order, so dir must stay above trust, which takes it. The
    // key list is empty because no test on this fixture verifies a signature.
    test::TrustConfig trust{dir, {}};
};

TEST_F(ManifestFiles, SavesOnlyWhenAskedAndOnlyWithAPath) {
    const std::string path = dir.file("saved");
    {
        ManifestInfo info = minimal();
        info.path = path;
        Manifest m(std::move(info));
        // Two objects are destroyed at the end of this block, the moved-from m and moved, which
        // holds a path and a changed status. Neither destructor may write the file.
        Manifest moved(std::move(m));
        moved.info().status = UpdateStatus::FailInstall;
    }
    EXPECT_FALSE(std::filesystem::exists(path));
    // A manifest without a path has nowhere to go, and saving it counts as success.
    EXPECT_TRUE(save_manifest(Manifest(minimal())).has_value());

    ManifestInfo info = minimal();
    info.path = path;
    info.status = UpdateStatus::FailInstall;
    ASSERT_TRUE(save_manifest(Manifest(std::move(info))).has_value());
    auto back = parse_manifest(test::read_file(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->status, UpdateStatus::FailInstall);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ManifestFiles, FailedWriteBackIsLogged) {
    test::LogCapture logs;
    ManifestInfo info = minimal();
    // The parent directory does not exist, so the write fails. The comparison below also requires
    // that exactly one message was logged.
    info.path = dir.file("missing-dir/manifest.current");
    write_back(Manifest(std::move(info)));
    EXPECT_EQ(logs.messages("qor::manifest"),
              std::vector<std::string>{
                  "cant write manifest state on disk No such file or directory (os error 2)\n\n"
                  "Caused by:\n    writing \"" +
                  dir.file("missing-dir/manifest.current") + "\""});
}

TEST_F(ManifestFiles, StatusMovesTheManifestToItsFileWithoutSaving) {
    Manifest m(minimal());
    // The manifest starts without a path. Started and FailDownload give it the tentative one, and
    // Pass then replaces that with the current one.
    set_status(trust.config(), UpdateStatus::Started, m);
    EXPECT_EQ(m.info().path, config::manifest_tentative_path(trust.config()));
    set_status(trust.config(), UpdateStatus::FailDownload, m);
    EXPECT_EQ(m.info().path, config::manifest_tentative_path(trust.config()));
    set_status(trust.config(), UpdateStatus::Pass, m);
    EXPECT_EQ(m.info().path, config::manifest_current_path(trust.config()));
    EXPECT_EQ(m.info().status, UpdateStatus::Pass);
    EXPECT_FALSE(std::filesystem::exists(config::manifest_current_path(trust.config())));
}

}  // namespace
}  // namespace qor::manifest
