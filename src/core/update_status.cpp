/*
 * Converts update statuses to their names and back through one table indexed by the enum's value,
 * so the table must keep the enumerators' order; a value past its end makes at() throw, and an
 * unknown name gives nullopt.
 */
#include "core/update_status.hpp"

#include <array>

namespace qor {
namespace {

constexpr std::array<std::string_view, 15> kNames = {
    "None",
    "PendingReboot",
    "PendingRestart",
    "Started",
    "FailUnknown",
    "FailDownload",
    "FailInstall",
    "FailReboot",
    "Pass",
    "FailPreInstall",
    "FailPostInstall",
    "FailStage",
    "BlockedDowngrade",
    "BlockedInvalid",
    "Inhibited",
};

}  // namespace

std::string_view to_string(UpdateStatus status) {
    return kNames.at(static_cast<std::size_t>(status));
}

std::optional<UpdateStatus> update_status_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) {
            return static_cast<UpdateStatus>(i);
        }
    }
    return std::nullopt;
}

}  // namespace qor
