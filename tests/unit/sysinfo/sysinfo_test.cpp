/*
 * Checks the system information document and its way to the broker, with small shell scripts in
 * place of the real commands. The fixture makes one temporary directory the whole PATH, so the
 * tests control what runs and what it prints. The same directory holds the size that the cat
 * script reads and the call list that the scripts append to. expected_document() rebuilds the text
 * byte for byte, which lets the tests hit the size limit exactly. The last test goes through a
 * running broker.
 */
#include "sysinfo/sysinfo.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "config/config.hpp"
#include "config/persist.hpp"
#include "mqtt/mqtt.hpp"
#include "support/log_capture.hpp"
#include "support/mosquitto.hpp"
#include "support/pauses.hpp"
#include "support/temp_dir.hpp"

namespace qor::sysinfo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kEmptyDocument = R"({"cpuinfo":"","dmesg":"","meminfo":"","uname":""})";

// Stand-ins for dmesg, uname and cat found first on PATH; each records how it
// was called. cat prints as many 'c' as the file "cpuinfo-size" says for
// /proc/cpuinfo.
class Sysinfo : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        saved_path_ = path != nullptr ? path : "";
        ::setenv("PATH", bin_.path().c_str(), 1);
    }

    void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

    void install_commands() {
        // Quotes, newlines, a tab, a control byte and the byte 0xFF, which can't occur in UTF-8:
        // expected_document() wants the first ones escaped and the last replaced by U+FFFD, three
        // bytes long.
        script("dmesg", "printf 'boot \"ok\"\\n\\tnext\\001 \\377 end\\n'");
        // Text on stderr and exit status 3 must leave no trace: the expected member holds the
        // stdout line alone.
        script("uname", "echo 'Linux dev 6.1 x86_64'; echo 'noise' >&2; exit 3");
        // The inner tools need absolute paths: PATH holds this directory alone, where cat is this
        // very script.
        script("cat",
               "case \"$1\" in\n"
               "/proc/cpuinfo) /usr/bin/head -c \"$(/usr/bin/cat " +
                   bin_.file("cpuinfo-size") +
                   ")\" /dev/zero | /usr/bin/tr '\\0' c ;;\n"
                   "/proc/meminfo) printf 'MemTotal: 1 kB\\n' ;;\n"
                   "esac");
        set_cpuinfo_size(3);
    }

    void set_cpuinfo_size(std::size_t size) { bin_.write("cpuinfo-size", std::to_string(size)); }

    [[nodiscard]] std::string calls() const { return bin_.read("calls"); }

    // Each 'c' adds one byte and needs no escape, so the length is expected_document(0).size() +
    // cpuinfo_size; the limit tests compute with that.
    static std::string expected_document(std::size_t cpuinfo_size) {
        return "{\"cpuinfo\":\"" + std::string(cpuinfo_size, 'c') +
               "\",\"dmesg\":\"boot \\\"ok\\\"\\n\\tnext\\u0001 \xEF\xBF\xBD end\\n\","
               "\"meminfo\":\"MemTotal: 1 kB\\n\",\"uname\":\"Linux dev 6.1 x86_64\\n\"}";
    }

    test::TempDir bin_;
    test::LogCapture logs_;

private:
    void script(const std::string& name, const std::string& body) {
        // The call is logged before the body runs, so a script that ends with an error is still
        // recorded. Without arguments $* is empty, which leaves "dmesg " with a trailing blank in
        // the list.
        const std::string path = bin_.write(
            name, "#!/bin/sh\necho \"" + name + " $*\" >> " + bin_.file("calls") + "\n" + body + "\n");
        ::chmod(path.c_str(), 0755);
    }

    std::string saved_path_;
};

TEST_F(Sysinfo, DocumentShapeOrderAndDecoding) {
    install_commands();
    EXPECT_EQ(sysinfo_document(), expected_document(3));
    // The commands run in another order than their keys appear in the document.
    EXPECT_EQ(calls(), "dmesg \nuname -a\ncat /proc/cpuinfo\ncat /proc/meminfo\n");
}

TEST_F(Sysinfo, CommandsThatCannotStartGiveEmptyMembers) {
    EXPECT_EQ(sysinfo_document(), kEmptyDocument);
}

TEST_F(Sysinfo, SizeLimitAndLogLines) {
    install_commands();
    const std::size_t overhead = expected_document(0).size();

    // Fills the document to exactly kMaxSysinfoSize bytes, which is still accepted; one more 'c'
    // below tips it over.
    set_cpuinfo_size(kMaxSysinfoSize - overhead);
    send_sysinfo(nullptr);
    auto traced = logs_.starting_with("sysinfo: ");
    ASSERT_EQ(traced.size(), 1u);
    EXPECT_EQ(traced[0].level, log::Level::Trace);
    EXPECT_EQ(traced[0].target, "qor::report");
    EXPECT_EQ(traced[0].message.size(), std::string("sysinfo: ").size() + kMaxSysinfoSize);
    EXPECT_TRUE(logs_.starting_with("sysinfo payload too large").empty());

    set_cpuinfo_size(kMaxSysinfoSize - overhead + 1);
    send_sysinfo(nullptr);
    const auto warned = logs_.starting_with("sysinfo payload too large");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(warned[0].message, "sysinfo payload too large, not sending");
    // The oversized document was traced too: the count rises from 1 to 2 although it was refused.
    EXPECT_EQ(logs_.starting_with("sysinfo: ").size(), 2u);
}

TEST_F(Sysinfo, PublishedOnSysinfoTopic) {
    install_commands();
    test::TestPki pki("device-1");
    test::MosquittoBroker broker(pki);
    test::Subscriber subscriber(pki, broker, "#");
    config::Config cfg;
    cfg.mqtt_url = broker.url();
    cfg.mqtt_ca_cert_pem = pki.ca_pem();
    config::Persist st;
    st.device_id = "device-1";
    st.device_certificate_pem = pki.client_cert_pem();
    st.device_private_key_pem = pki.client_key_pem();
    const test::ShortPauses pauses(20ms);
    auto connection = mqtt::start_mqtt(cfg, st, pauses);
    ASSERT_TRUE(connection && *connection);

    send_sysinfo(connection->get());
    const auto message = subscriber.next_message(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, expected_document(3));
    EXPECT_TRUE(broker.wait_for_log("'sysinfo', ... (", 2s));

    // Within the document limit, but the packet with its topic and headers
    // is over the client's packet limit: refused on the MQTT thread.
    set_cpuinfo_size(kMaxSysinfoSize - expected_document(0).size());
    send_sysinfo(connection->get());
    // The refusal comes after the send was handed over, so the log has to be waited for.
    ASSERT_TRUE(logs_.wait_for("mqtt error: ", 1, 5s));
    EXPECT_EQ(logs_.starting_with("mqtt error: ")[0].message,
              "mqtt error: outgoing packet of 512015 bytes exceeds the limit of 512000 bytes");
    EXPECT_FALSE(subscriber.next_message(300ms));
}

}  // namespace
}  // namespace qor::sysinfo
