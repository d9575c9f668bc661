// What the release store reports for each status it records: the update
// event and its versions, sent to the device API through the reporter.
#include "backend/report.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"
#include "support/pauses.hpp"
#include "transaction/store.hpp"
#include "unit/backend/backend_fixture.hpp"

namespace qor::transaction {
namespace {

using log::Level;
using test::Reply;

// Runs a ReleaseStore against the test server and looks at what arrived there, at the log and at
// the queue of unsent requests. Configuration and state last for the whole test, while record()
// builds the sending side anew for each status.
class StoreReports : public backend::testing::BackendTest {
protected:
    void SetUp() override {
        use_config();
        use_state();
    }

    void record(UpdateStatus status, manifest::Manifest* manifest) {
        // The old reporter was built on *api_, so it has to go before api_ is replaced; the new
        // one is then built on the new api_.
        reporter_.reset();
        api_.emplace(device_api());
        reporter_.emplace(state(), *api_, cfg().disable_reporting, pauses_);
        backend::Reporter& sender = *reporter_;
        // The store takes the lock over and is a local, so both are gone when record() returns and
        // the next call can take the lock again.
        auto lock = lock_persistent_directory(cfg());
        ASSERT_TRUE(lock.has_value());
        ReleaseStore store(cfg(), sender, std::move(*lock));
        // Without a manifest the status is reported alone; with one it goes through the store's
        // record(), which can fail.
        if (manifest == nullptr) {
            store.report(status);
        } else {
            ASSERT_TRUE(store.record(status, *manifest).has_value());
        }
    }

    static manifest::Manifest release(std::uint32_t version, std::string id) {
        manifest::ManifestInfo info;
        info.id = std::move(id);
        info.version = version;
        info.ts = "2024-01-01T00:00:00Z";
        info.name = "release";
        return manifest::Manifest(std::move(info));
    }

    // Saves a passed release under the current path, from which the event's original_version and
    // original_id are expected to come.
    void install_current(std::uint32_t version, std::string id) const {
        manifest::Manifest current = release(version, std::move(id));
        current.info().status = UpdateStatus::Pass;
        current.info().path = config::manifest_current_path(cfg());
        ASSERT_TRUE(manifest::save_manifest(current).has_value());
    }

    [[nodiscard]] std::vector<config::QueuedRequest> queue() const { return state().nw_reqs.entries(); }

private:
    // Members are destroyed in reverse order: the reporter goes first, then the API and the pauses
    // it was given.
    test::ShortPauses pauses_;
    std::optional<net::DeviceApi> api_;
    std::optional<backend::Reporter> reporter_;
};

TEST_F(StoreReports, StartedReportsInstalledAndNewRelease) {
    // 202 must count as delivered just like 200: the queue is empty at the end.
    server.reply("POST", "/update_events", Reply{202, ""});
    install_current(6, "r6");
    manifest::Manifest next = release(7, "r7");
    record(UpdateStatus::Started, &next);

    const auto r = server.requests("/update_events").at(0);
    EXPECT_EQ(r.request_line, "POST /update_events HTTP/1.1");
    EXPECT_EQ(r.body, "event=started&original_version=6&update_version=7&original_id=r6&update_id=r7");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok 1");
    EXPECT_EQ(r.header("Morvane-Device-ID"), "dev-1");
    auto names = r.header_names();
    // Other headers, which the HTTP client may add, are dropped; the three left must still be in
    // this order.
    std::erase_if(names, [](const std::string& n) {
        return n != "Content-Type" && n != "Authorization" && n != "Morvane-Device-ID";
    });
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Authorization", "Morvane-Device-ID"}));
    EXPECT_EQ(messages(Level::Error), (std::vector<std::string>{"setting update status to Started"}));
    EXPECT_EQ(messages(Level::Info), (std::vector<std::string>{"reported data to server"}));
    EXPECT_TRUE(queue().empty());
}

TEST_F(StoreReports, BodiesForTheCornerCases) {
    server.reply("POST", "/update_events", Reply{200, ""});
    // No manifest and nothing installed: the versions become 0 and the ids stay empty.
    record(UpdateStatus::Inhibited, nullptr);

    // The body is form-encoded, so the blank turns into '+' and '&' into %26; a bare '&' would
    // start a new field.
    manifest::Manifest odd = release(9, "a b&c");
    record(UpdateStatus::FailDownload, &odd);

    // Nothing was installed beforehand, yet the event for Pass names the release on both sides: 8
    // and r8 as original and as update.
    manifest::Manifest passed = release(8, "r8");
    record(UpdateStatus::Pass, &passed);

    EXPECT_EQ(test::bodies(server.requests("/update_events")),
              (std::vector<std::string>{
                  "event=inhibited&original_version=0&update_version=0&original_id=&update_id=",
                  "event=failed_download&original_version=0&update_version=9&original_id=&update_id=a+b%26c",
                  "event=success&original_version=8&update_version=8&original_id=r8&update_id=r8"}));
}

TEST_F(StoreReports, NoneIsLoggedButNotSent) {
    // The server would accept an event, so the empty request list shows that none was tried.
    server.reply("POST", "/update_events", Reply{200, ""});
    record(UpdateStatus::None, nullptr);
    EXPECT_EQ(messages(Level::Error), (std::vector<std::string>{"setting update status to None"}));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(queue().empty());
}

}  // namespace
}  // namespace qor::transaction
