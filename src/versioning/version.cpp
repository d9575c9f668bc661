/*
 * Decides whether a manifest should be installed by comparing its version with two stored
 * manifests. check_version takes the installed version from the current manifest, lets
 * already_failed veto a release that the tentative manifest records as failed, and turns the
 * remaining comparison into a Decision. Nothing is cached here, so each call loads the files
 * again.
 */
#include "versioning/version.hpp"

#include "config/config.hpp"
#include "core/log.hpp"
#include "manifest/read.hpp"

namespace qor::versioning {
namespace {

constexpr std::string_view kTarget = "qor::versioning";

// The statuses whose event name says "failed"; FailDownload is left out on
// purpose: a download that failed is worth another try.
bool failed_for_good(UpdateStatus status) {
    // A status not listed, a newly added one included, falls to the default and leaves the version
    // open to another attempt.
    switch (status) {
    case UpdateStatus::FailUnknown:
    case UpdateStatus::FailInstall:
    case UpdateStatus::FailReboot:
    case UpdateStatus::FailPreInstall:
    case UpdateStatus::FailPostInstall:
    case UpdateStatus::FailStage:
        return true;
    default:
        return false;
    }
}

bool already_failed(const config::Config& config, std::uint32_t version) {
    auto tentative = manifest::load_manifest_file(config, manifest::ManifestFile::Tentative);
    if (!tentative) {
        return false;
    }
    manifest::write_back(*tentative);
    const auto& status = tentative->info().status;
    // With version 7 recorded as FailInstall, 7 is vetoed but 8 goes ahead. A missing status
    // counts as not failed.
    return status && failed_for_good(*status) && tentative->info().version == version;
}

}  // namespace

std::uint32_t installed_version(const config::Config& config) {
    auto current = manifest::load_manifest_file(config, manifest::ManifestFile::Current);
    if (!current) {
        // Zero makes a release numbered 1 or higher look newer.
        return 0;
    }
    manifest::write_back(*current);
    return current->info().version;
}

Decision check_version(const config::Config& config, const manifest::Manifest& manifest) {
    const std::uint32_t installed = installed_version(config);
    const std::uint32_t next = manifest.info().version;
    // Must precede the comparison: a failed release can still be newer than the installed one and
    // would be installed again.
    if (already_failed(config, next)) {
        QOR_ERROR(kTarget, "no new update to perform - version already tried and failed {}", next);
        return Decision::NothingToDo;
    }
    // Installed 5 and next 4 give Downgrade with anti-rollback on; otherwise control falls through
    // to Install.
    if (installed > next) {
        if (config.anti_rollback_enable) {
            return Decision::Downgrade;
        }
        QOR_ERROR(kTarget, "rolling back to a previous version");
    } else if (installed == next) {
        QOR_ERROR(kTarget, "no new update to perform - identical version");
        return Decision::NothingToDo;
    }
    QOR_ERROR(kTarget, "installing update {} => {}", installed, next);
    return Decision::Install;
}

}  // namespace qor::versioning
