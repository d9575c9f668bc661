/*
 * Collects the output of four commands into one JSON object and publishes it over MQTT.
 * send_sysinfo has sysinfo_document build the whole text first, because the size limit applies to
 * the finished document. A command that cannot be run costs only its own member's content, not the
 * report.
 */
#include "sysinfo/sysinfo.hpp"

#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "mqtt/mqtt.hpp"
#include "platform/process.hpp"

namespace qor::sysinfo {
namespace {

// System information is the agent's report on itself; its lines share the
// reporting target.
constexpr const char* kTarget = "qor::report";

// Standard output only; the exit status and standard error do not matter.
std::string output_of(const std::vector<std::string>& argv) {
    auto captured = platform::run_capture(argv);
    return captured ? utf8_lossy(captured->out) : std::string();
}

void add_member(std::string& out, std::string_view name, std::string_view value) {
    // A length above 1 means something follows the opening brace, so a comma is due. The caller
    // must therefore start out as "{": the first member sees length 1 and gets none.
    out += out.size() > 1 ? "," : "";
    json::write_string(out, name);
    out += ':';
    json::write_string(out, value);
}

}  // namespace

std::string sysinfo_document() {
    const std::string dmesg = output_of({"dmesg"});
    const std::string uname = output_of({"uname", "-a"});
    const std::string cpuinfo = output_of({"cat", "/proc/cpuinfo"});
    const std::string meminfo = output_of({"cat", "/proc/meminfo"});
    std::string doc = "{";
    add_member(doc, "cpuinfo", cpuinfo);
    add_member(doc, "dmesg", dmesg);
    add_member(doc, "meminfo", meminfo);
    add_member(doc, "uname", uname);
    doc += '}';
    return doc;
}

void send_sysinfo(mqtt::Connection* mqtt) {
    const std::string doc = sysinfo_document();
    QOR_TRACE(kTarget, "sysinfo: {}", doc);
    // The limit counts bytes after JSON escaping, and a document of exactly 512000 is still sent.
    if (doc.size() > kMaxSysinfoSize) {
        QOR_WARN(kTarget, "sysinfo payload too large, not sending");
        return;
    }
    mqtt::mqtt_publish(mqtt, "sysinfo", doc);
}

}  // namespace qor::sysinfo
