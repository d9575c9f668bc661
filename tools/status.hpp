// `qor-manifest status`: what the agent of a configuration has installed,
// what it is installing or waiting to install, its queued reports, whether
// updates are inhibited, its device id (never a secret) and downloads left
// to resume, read from its persistent directory without writing anything.
#pragma once

#include <string>

namespace qor::tools {

// Exit statuses, for scripts.
inline constexpr int kNothingInProgress = 0;
inline constexpr int kUpdateInProgress = 1;  // Started, PendingRestart or PendingReboot
inline constexpr int kStatusError = 2;

// Prints the status as aligned lines, or as one JSON object with `json`, on
// stdout; with `history`, the device's recorded status changes instead
// (lines, or a JSON array). Errors go to stderr as "Error: {report}".
int status(const std::string& config_path, bool json, bool history);

}  // namespace qor::tools
