// A real mosquitto broker for tests: a TLS listener on a loopback ephemeral
// port that requires client certificates, with a test PKI made by the openssl
// CLI at test time, and a subscriber that collects published messages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

struct mosquitto;
struct mosquitto_message;

namespace qor::test {

// Keys and certificates (files in a scratch directory, texts for configs).
class TestPki {
public:
    // `device_id` becomes the client certificate's common name.
    explicit TestPki(const std::string& device_id = "device-1");

    [[nodiscard]] const std::string& dir() const { return dir_.path(); }
    [[nodiscard]] std::string path(const std::string& name) const { return dir_.file(name); }
    [[nodiscard]] std::string text(const std::string& name) const { return dir_.read(name); }

    // Files: "ca.pem"; "server.pem"/"server.key" (127.0.0.1 and localhost);
    // "client.pem" with "client.key" (PKCS#8); "client-ec.key" (the same key
    // in the EC-specific form); "elsewhere-server.pem"/".key" naming only
    // elsewhere.example; "other-ca.pem" and "other-server.pem"/
    // "other-server.key" from an unrelated CA.
    [[nodiscard]] std::string ca_pem() const { return text("ca.pem"); }
    [[nodiscard]] std::string client_cert_pem() const { return text("client.pem"); }
    [[nodiscard]] std::string client_key_pem() const { return text("client.key"); }

    // A new client key/certificate pair signed by the CA; returns the base
    // file name ("{name}.pem", "{name}.key").
    void make_client(const std::string& name, const std::string& common_name) const;

    // Runs the openssl CLI in the PKI directory; throws when it fails.
    void openssl(const std::vector<std::string>& args) const;

private:
    void make_ca(const std::string& name, const std::string& common_name) const;
    void make_signed(const std::string& name, const std::string& ca, const std::string& subject,
                     const std::string& extensions) const;

    TempDir dir_;
};

struct BrokerOptions {
    std::string cert = "server.pem";  // file names inside the PKI directory
    std::string key = "server.key";
    int port = 0;  // 0: any free port
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(const TestPki& pki, const BrokerOptions& options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    [[nodiscard]] int port() const { return port_; }
    // "mqtts://127.0.0.1:{port}"
    [[nodiscard]] std::string url() const;
    // The broker's own log so far.
    [[nodiscard]] std::string log() const;
    // Waits until the log contains `text`.
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const;

private:
    bool try_start(const TestPki& pki, const BrokerOptions& options);
    void stop();

    TempDir work_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// A second client connected with its own certificate, subscribed to a topic.
class Subscriber {
public:
    Subscriber(const TestPki& pki, const MosquittoBroker& broker, const std::string& topic);
    ~Subscriber();
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;

    // The next message not yet taken, or nullopt after `timeout`.
    std::optional<std::string> next_message(std::chrono::milliseconds timeout);

private:
    static void on_subscribe(mosquitto*, void* self, int, int, const int*);
    static void on_message(mosquitto*, void* self, const mosquitto_message* message);

    std::unique_ptr<mosquitto, void (*)(mosquitto*)> mosq_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool subscribed_ = false;
    std::vector<std::string> messages_;
};

}  // namespace qor::test
