/*
 * Checks the text form of a transaction record in both directions. A record with its fields filled
 * in goes through serialize_record() and parse_record() and must come back equal; hand-written
 * texts then show which variations the reader accepts and which damage it refuses. The expected
 * errors include column numbers, so they depend on the exact spelling of the test texts, blanks
 * and key order included. The last test covers the writer's side: strings that are not UTF-8 make
 * it fail.
 */
#include "transaction/record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor::transaction {
namespace {

using platform::Identity;
using platform::Part;

// Every field away from its default, each kind of identity, and a manifest
// with characters that need escapes.
TransactionRecord full_record() {
    TransactionRecord r;
    // The manifest is JSON inside a JSON string, so its own quotes and its backslash have to be
    // escaped a second time. The two non-ASCII characters take two and four bytes in UTF-8.
    r.manifest = "{\"id\":\"r\\\"1\",\n\t\"name\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}";
    r.phase = Phase::Reverting;
    r.failure = UpdateStatus::FailPostInstall;
    r.failure_recorded = true;
    r.reverted = true;
    // 5000000000 is above 4294967295, so a reader that kept this number in 32 bits would fail the
    // comparison. The third entry has a default identity and a path with quotes and a blank.
    r.files = {
        {"/opt/app/bin", false, {Identity::Kind::Regular, "ab12", 0, 0}, "cd34"},
        {"/opt/app/www", true, {Identity::Kind::Other, {}, 5000000000, 0040000}, "ef56"},
        {"/etc/app \"new\"", false, {}, "7890"},
    };
    r.pending = PendingStatus{UpdateStatus::PendingReboot, "/var/lib/x/manifest.tentative", true};
    r.part_switch = PartSwitch{Part::B, Part::A, "6f1c-boot", true};
    return r;
}

TEST(TransactionRecord, ReadsBackWhatItWrites) {
    const TransactionRecord written = full_record();
    const auto text = serialize_record(written);
    ASSERT_TRUE(text) << text.error().report();
    const auto read = parse_record(*text);
    ASSERT_TRUE(read) << read.error().report();
    EXPECT_EQ(read->manifest, written.manifest);
    EXPECT_EQ(read->phase, Phase::Reverting);
    EXPECT_EQ(read->failure, UpdateStatus::FailPostInstall);
    EXPECT_TRUE(read->failure_recorded);
    EXPECT_TRUE(read->reverted);
    // Stops here on a wrong count, since the loop below indexes three entries.
    ASSERT_EQ(read->files.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(read->files[i].destination, written.files[i].destination);
        EXPECT_EQ(read->files[i].archive, written.files[i].archive);
        EXPECT_EQ(read->files[i].original, written.files[i].original);
        EXPECT_EQ(read->files[i].staged_sha256, written.files[i].staged_sha256);
    }
    ASSERT_TRUE(read->pending);
    EXPECT_EQ(read->pending->status, UpdateStatus::PendingReboot);
    EXPECT_EQ(read->pending->path, "/var/lib/x/manifest.tentative");
    EXPECT_TRUE(read->pending->also_tentative);
    ASSERT_TRUE(read->part_switch);
    EXPECT_EQ(read->part_switch->target, Part::B);
    EXPECT_EQ(read->part_switch->previous, Part::A);
    EXPECT_EQ(read->part_switch->boot_id, "6f1c-boot");
    EXPECT_TRUE(read->part_switch->returning);
    // Writing the read record again must give the same bytes: a written member that was lost or
    // changed on reading would show up here even without a comparison of its own.
    EXPECT_EQ(serialize_record(*read).value(), *text);
}

// Keys in another order, the optional members absent or null: the form a
// record takes when the agent that wrote it knew no root-file-system images.
TEST(TransactionRecord, ReadsKeysInAnyOrderWithoutThePartSwitch) {
    const auto read = parse_record(
        R"({"manifest":"{}","failure":null,"failure_recorded":false,"files":[{"archive":false,)"
        R"("destination":"/x","original":null,"staged":"aa"}],"pending":{"also_tentative":false,)"
        R"("path":"/p","status":"Started"},"phase":"installing","reverted":false})");
    ASSERT_TRUE(read) << read.error().report();
    EXPECT_EQ(read->phase, Phase::Installing);
    EXPECT_FALSE(read->failure);
    ASSERT_EQ(read->files.size(), 1u);
    // A null original means that nothing was at the destination before.
    EXPECT_FALSE(read->files[0].existed());
    EXPECT_EQ(read->pending->status, UpdateStatus::Started);
    EXPECT_FALSE(read->part_switch);
}

TEST(TransactionRecord, DamagedRecordsAreRefusedWithTheReason) {
    const std::string good_entry = R"({"destination":"/x","archive":false,"original":null,"staged":"aa"})";
    // phase and entry are pasted in as raw JSON, so a phase brings its own quotes; extra follows
    // the files array and has to start with a comma.
    const auto record = [&](const std::string& phase, const std::string& entry, const std::string& extra) {
        return R"({"manifest":"{}","phase":)" + phase +
               R"(,"failure":null,"failure_recorded":false,"reverted":false,"files":[)" + entry + "]" +
               extra + "}";
    };
    // Columns count from 1 and point at the last character read. The first text is 31 characters
    // long and ends too early, hence column 31; in the third, the closing quote of "done" is
    // character 31 as well. In the second, the missing member is noticed at the closing brace,
    // character 16.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"manifest":"{}","phase":"open")", "EOF while parsing an object at line 1 column 31"},
        {R"({"phase":"open"})", "missing field `manifest` at line 1 column 16"},
        {record(R"("done")", good_entry, ""),
         "invalid value: string \"done\", expected a transaction phase at line 1 column 31"},
        {record(R"("open")", R"({"destination":1,"archive":false,"original":null,"staged":"aa"})", ""),
         "invalid type: integer `1`, expected a string at line 1 column 114"},
        {record(R"("open")",
                R"({"destination":"/x","archive":false,"original":{"ino":-1,"type":1},"staged":"a"})", ""),
         "invalid value: integer `-1`, expected u64 at line 1 column 154"},
        {record(R"("open")", good_entry, R"(,"pending":{"status":"Done","path":"/p","also_tentative":true})"),
         "invalid value: string \"Done\", expected an update status at line 1 column 192"},
        {record(R"("open")", good_entry,
                R"(,"part_switch":{"target":" a","previous":"b","boot_id":"x","returning":false})"),
         "invalid value: string \" a\", expected a part, `a` or `b` at line 1 column 194"},
    };
    for (const auto& [text, cause] : cases) {
        const auto read = parse_record(text);
        ASSERT_FALSE(read) << text;
        // The chain runs from the general message to the cause, and nothing may stand between
        // them.
        EXPECT_EQ(read.error().chain(), (std::vector<std::string>{"invalid transaction record", cause}))
            << text;
    }
}

TEST(TransactionRecord, TextThatWouldNotReadBackIsNotWritten) {
    TransactionRecord bad_manifest;
    // The byte 0xFF can't occur in UTF-8.
    bad_manifest.manifest = "{\"id\":\"\xFF\"}";
    TransactionRecord bad_path;
    // 0xC3 opens a two-byte character, but the path ends there.
    bad_path.files = {{"/opt/\xC3", false, {}, "aa"}};
    for (const TransactionRecord& r : {bad_manifest, bad_path}) {
        const auto text = serialize_record(r);
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error().message(), "can't write transaction record");
    }
}

}  // namespace
}  // namespace qor::transaction
