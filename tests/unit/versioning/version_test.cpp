/*
 * Checks how check_version() decides about an offered version, given the installed manifest and
 * the tentative one left by an earlier attempt. run() turns a Case into manifest files in a fresh
 * directory, asks for the decision and compares it and the logged lines with the expected ones.
 * The table covers the rules and which of them wins when several apply; the next test goes through
 * the statuses one by one. The last test works without run(), because it needs signature checking
 * switched on.
 */
#include "versioning/version.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "config/config.hpp"
#include "support/log_capture.hpp"
#include "support/signing.hpp"
#include "support/temp_dir.hpp"

namespace qor::versioning {
namespace {

// What goes into a manifest file on disk. A missing status writes a manifest without one, which is
// different from having no file at all.
struct Saved {
    std::uint32_t version;
    std::optional<UpdateStatus> status;
};

// The rows fill these fields by position, so a new field or another order means changing the table
// and both loops below.
struct Case {
    std::string what;
    // No value means that no file is written; an absent installed manifest counts as version 0.
    std::optional<Saved> current;
    std::optional<Saved> tentative;
    std::uint32_t next;
    bool anti_rollback;
    const char* outcome;  // "install", "nothing" or "downgrade"
    // The complete list of lines from the versioning code, in order; an empty list means that it
    // must stay silent.
    std::vector<std::string> logs;
};

class VersionRules : public ::testing::Test {
protected:
    // Unsigned manifest files, accepted through skip_signature: the rules
    // only look at numbers and statuses.
    static std::string manifest_text(std::uint32_t version, std::optional<UpdateStatus> status) {
        manifest::ManifestInfo m;
        m.id = "id" + std::to_string(version);
        m.ts = "t";
        m.version = version;
        m.name = "n";
        m.status = status;
        return *manifest::serialize_manifest(m);
    }

    void run(const Case& c) {
        // A new directory per case keeps one case's manifests out of the next.
        test::TempDir dir;
        test::TrustConfig trust(dir, {}, {.skip_signature = true, .anti_rollback_enable = c.anti_rollback});
        if (c.current) {
            test::write_file(config::manifest_current_path(trust.config()),
                             manifest_text(c.current->version, c.current->status));
        }
        if (c.tentative) {
            test::write_file(config::manifest_tentative_path(trust.config()),
                             manifest_text(c.tentative->version, c.tentative->status));
        }
        manifest::ManifestInfo next;
        next.version = c.next;
        const manifest::Manifest manifest(std::move(next));
        // Capturing starts after the files and the configuration are set up, so what the setup
        // logs is not recorded.
        test::LogCapture logs;
        const Decision decision = check_version(trust.config(), manifest);
        // Words instead of enum values make a failure readable. A value that is neither of the
        // first two shows as "downgrade".
        const char* outcome = decision == Decision::Install       ? "install"
                              : decision == Decision::NothingToDo ? "nothing"
                                                                  : "downgrade";
        EXPECT_STREQ(outcome, c.outcome) << c.what;
        EXPECT_EQ(logs.messages("qor::versioning"), c.logs) << c.what;
        for (const auto& r : logs.records()) {
            // The rules decide; recording a status is the agent's business.
            EXPECT_FALSE(r.message.starts_with("setting update status")) << c.what << ": " << r.message;
            if (r.target == "qor::versioning") {
                EXPECT_EQ(r.level, log::Level::Error) << r.message;
            }
        }
    }
};

TEST_F(VersionRules, Table) {
    using S = UpdateStatus;
    const char* failed_8 = "no new update to perform - version already tried and failed 8";
    const char* identical = "no new update to perform - identical version";
    // A failed attempt at the same number is looked at first: with 9 installed, 8 failed and 8
    // offered, anti-rollback would refuse, but the answer is "nothing" with the failure line. An
    // attempt blocks its own number alone, so a failed 9 leaves 10 free. Going from 7 to 5 is
    // refused or installed depending on anti-rollback. 4294967295 is the largest 32-bit version
    // and must be logged as a positive number.
    const Case cases[] = {
        {"nothing installed, version 0", {}, {}, 0, false, "nothing", {identical}},
        {"nothing installed, version 1", {}, {}, 1, false, "install", {"installing update 0 => 1"}},
        {"upgrade", Saved{7, S::Pass}, {}, 8, false, "install", {"installing update 7 => 8"}},
        {"rollback allowed",
         Saved{7, S::Pass},
         {},
         5,
         false,
         "install",
         {"rolling back to a previous version", "installing update 7 => 5"}},
        {"rollback refused", Saved{7, S::Pass}, {}, 5, true, "downgrade", {}},
        {"identical", Saved{7, S::Pass}, Saved{7, S::FailDownload}, 7, true, "nothing", {identical}},
        {"failed before", Saved{7, S::Pass}, Saved{8, S::FailInstall}, 8, false, "nothing", {failed_8}},
        {"failed download is retried",
         Saved{7, S::Pass},
         Saved{8, S::FailDownload},
         8,
         false,
         "install",
         {"installing update 7 => 8"}},
        {"failed post-install, other number",
         {},
         Saved{9, S::FailPostInstall},
         10,
         false,
         "install",
         {"installing update 0 => 10"}},
        {"failed beats identical",
         Saved{8, S::Pass},
         Saved{8, S::FailReboot},
         8,
         false,
         "nothing",
         {failed_8}},
        {"failed beats downgrade", Saved{9, S::Pass}, Saved{8, S::FailStage}, 8, true, "nothing", {failed_8}},
        {"unsigned installed counts as 0",
         {},
         {},
         4294967295u,
         true,
         "install",
         {"installing update 0 => 4294967295"}},
    };
    for (const Case& c : cases) {
        run(c);
    }
}

TEST_F(VersionRules, OnlyFailureStatusesBlockARetry) {
    using S = UpdateStatus;
    // Version 8 was tried and is offered again over 7; with one of these statuses it is not
    // installed a second time.
    for (S status : {S::FailUnknown, S::FailInstall, S::FailReboot, S::FailPreInstall, S::FailPostInstall,
                     S::FailStage}) {
        run({std::string(to_string(status)),
             Saved{7, S::Pass},
             Saved{8, status},
             8,
             false,
             "nothing",
             {"no new update to perform - version already tried and failed 8"}});
    }
    // A failed download counts among the harmless ones, and so does a manifest without a status.
    // The list type is spelled out because enumerators and std::nullopt have no common type to
    // deduce.
    for (std::optional<S> status :
         std::initializer_list<std::optional<S>>{S::Pass, S::PendingReboot, S::Started, S::BlockedDowngrade,
                                                 S::FailDownload, S::None, std::nullopt}) {
        run({"not failed",
             Saved{7, S::Pass},
             Saved{8, status},
             8,
             false,
             "install",
             {"installing update 7 => 8"}});
    }
}

TEST_F(VersionRules, InvalidManifestFilesDoNotCount) {
    test::TempDir dir;
    test::TempDir keys_dir;
    // One trusted key and no skip_signature, unlike in run(), so the signature matters here.
    test::TrustConfig trust(dir, {test::make_ecdsa_key(keys_dir, "release").entry});
    // Right shape, but not signed by a trusted key.
    test::write_file(config::manifest_current_path(trust.config()),
                     R"({"id":"i","ts":"t","version":9,"name":"n","signature":"","files":[]})");
    manifest::ManifestInfo next;
    next.version = 3;
    test::LogCapture logs;
    EXPECT_EQ(check_version(trust.config(), manifest::Manifest(std::move(next))), Decision::Install);
    // If the unsigned manifest counted, the line would read 9 => 3 and follow a rollback message;
    // the 0 shows that it was ignored.
    EXPECT_EQ(logs.messages("qor::versioning"), std::vector<std::string>{"installing update 0 => 3"});
}

}  // namespace
}  // namespace qor::versioning
