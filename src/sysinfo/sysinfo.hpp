// System information: the kernel log, the system identification and the
// processor and memory descriptions, published once at start-up as one
// compact JSON document on the MQTT topic "sysinfo". Never fails.
#pragma once

#include <cstddef>
#include <string>

namespace qor::mqtt {
class Connection;
}

namespace qor::sysinfo {

inline constexpr std::size_t kMaxSysinfoSize = 512000;

// Runs dmesg, uname -a, cat /proc/cpuinfo and cat /proc/meminfo, in that
// order, and returns {"cpuinfo":..,"dmesg":..,"meminfo":..,"uname":..} with
// each command's standard output (invalid UTF-8 replaced by U+FFFD; "" when
// the command cannot start).
[[nodiscard]] std::string sysinfo_document();

// Logs the document at trace level and publishes it on `mqtt` unless it is
// larger than 512000 bytes (then a warning). `mqtt` is null when MQTT is off:
// the commands still run.
void send_sysinfo(mqtt::Connection* mqtt);

}  // namespace qor::sysinfo
