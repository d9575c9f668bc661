/*
 * Builds a throwaway PKI with the openssl command line, runs a real mosquitto process behind TLS
 * on loopback, and attaches a libmosquitto client that queues what it receives. The certificates
 * come first, because the broker's configuration and the subscriber's TLS setup both name files in
 * the TestPki directory. The broker is followed through its log file, which is both the sign that
 * it is ready and the text tests wait on. The subscriber's network thread hands messages to the
 * test thread under a mutex and a condition variable.
 */
#include "support/mosquitto.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "support/process.hpp"

namespace qor::test {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";
constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// A port that was free a moment ago; the broker start is retried if another
// process takes it first.
int pick_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a port at bind; getsockname then reads the choice back into
    // the same address.
    addr.sin_port = 0;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Goes by the effective uid; a uid without a passwd entry, as can occur in a container, gives
// "root".
std::string user_name() {
    const passwd* pw = ::getpwuid(::geteuid());
    return pw != nullptr ? pw->pw_name : "root";
}

}  // namespace

// The order matters: signing reads the CA's .pem and .key, so each CA is made before the
// certificates it issues, and client.key has to exist before it is converted.
TestPki::TestPki(const std::string& device_id) {
    make_ca("ca", "QOR MQTT Test CA");
    make_signed("server", "ca", "/CN=localhost",
                "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
    make_client("client", device_id);
    openssl({"pkey", "-in", path("client.key"), "-traditional", "-out", path("client-ec.key")});
    // This certificate comes from the trusted CA but names another host, while other-server below
    // has the right names and an unrelated CA. Each therefore breaks one check of a client that
    // verifies its server.
    make_signed("elsewhere-server", "ca", "/CN=elsewhere.example",
                "subjectAltName=DNS:elsewhere.example\nextendedKeyUsage=serverAuth\n");
    make_ca("other-ca", "Unrelated CA");
    make_signed("other-server", "other-ca", "/CN=localhost",
                "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n");
}

// A run that was killed or timed out has exit code -1 and so throws as well. Relative file names
// in `args` resolve inside the PKI directory.
void TestPki::openssl(const std::vector<std::string>& args) const {
    ProcessOptions options;
    options.cwd = dir();
    const ProcessResult r = run_process(kOpenssl, args, options);
    if (r.exit_code != 0) {
        throw std::runtime_error("openssl failed: " + r.err);
    }
}

// Makes key and self-signed certificate in one call. -nodes leaves the key unencrypted, since
// nobody is there to type a passphrase: run_process gives the program /dev/null as input.
void TestPki::make_ca(const std::string& name, const std::string& common_name) const {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             path(name + ".key"), "-out", path(name + ".pem"), "-days", "30", "-subj", "/CN=" + common_name,
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
}

// Works in three steps: write the extensions, make a key with a signing request, then let the CA
// sign that request. The extensions go in at the last step through -extfile.
void TestPki::make_signed(const std::string& name, const std::string& ca, const std::string& subject,
                          const std::string& extensions) const {
    // Shared by every TestPki in the process, so that one CA does not issue the same serial twice.
    // The first TestPki built gives server 1, client 2, elsewhere-server 3 and other-server 4.
    static std::atomic<int> serial{1};
    dir_.write(name + ".ext", extensions);
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             path(name + ".key"), "-out", path(name + ".csr"), "-subj", subject});
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey",
             path(ca + ".key"), "-set_serial", std::to_string(serial++), "-days", "30", "-extfile",
             path(name + ".ext"), "-out", path(name + ".pem")});
}

// Signs with "ca", the one the broker's cafile names, so the broker accepts the certificate at the
// handshake.
void TestPki::make_client(const std::string& name, const std::string& common_name) const {
    make_signed(name, "ca", "/CN=" + common_name, "extendedKeyUsage=clientAuth\n");
}

// With options.port 0 each attempt picks a new port; a fixed port is tried again as it is. A
// failed spawn throws out of try_start and is not retried.
MosquittoBroker::MosquittoBroker(const TestPki& pki, const BrokerOptions& options) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (try_start(pki, options)) {
            return;
        }
    }
    throw std::runtime_error("mosquitto did not start: " + log());
}

MosquittoBroker::~MosquittoBroker() {
    stop();
}

// Returns true once the log reports a running broker, and false when the process ended or ten
// seconds passed. After false the process is reaped and pid_ is -1, so the next attempt can start.
bool MosquittoBroker::try_start(const TestPki& pki, const BrokerOptions& options) {
    port_ = options.port != 0 ? options.port : pick_free_port();
    // A mosquitto started as root switches to the account under `user`; naming the current one
    // keeps the PKI's key files readable to it. Clients are identified by certificate at the TLS
    // layer, so MQTT itself asks for no user name.
    const std::string conf = work_.write("mosquitto.conf",
                                         "per_listener_settings false\n"
                                         "listener " +
                                             std::to_string(port_) +
                                             " 127.0.0.1\n"
                                             "cafile " +
                                             pki.path("ca.pem") +
                                             "\n"
                                             "certfile " +
                                             pki.path(options.cert) +
                                             "\n"
                                             "keyfile " +
                                             pki.path(options.key) +
                                             "\n"
                                             "require_certificate true\n"
                                             "allow_anonymous true\n"
                                             "persistence false\n"
                                             "log_dest stderr\n"
                                             "log_type all\n"
                                             "user " +
                                             user_name() + "\n");
    // The file has to exist before the spawn, as the child opens it without O_CREAT.
    work_.write("broker.log", "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, work_.file("broker.log").c_str(), O_WRONLY | O_APPEND, 0);
    // Actions run in the order added, so fd 1 is already the log file when fd 2 becomes a copy of
    // it. The broker logs to stderr and thus into broker.log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = {const_cast<char*>("mosquitto"), const_cast<char*>("-c"),
                               const_cast<char*>(conf.c_str()), nullptr};
    const int rc = ::posix_spawn(&pid_, kMosquitto, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start mosquitto");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // Looking for an early exit first ends a failed attempt at once, for example when the port
        // was taken. The child is reaped here, so pid_ is cleared to keep stop() from signalling a
        // number the kernel may have reused.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (log().find(" running") != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

// Can be called repeatedly. The guard also matters because kill with pid -1 would signal every
// process the user may signal. Waiting for the exit means the port is released on return.
void MosquittoBroker::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string MosquittoBroker::url() const {
    return "mqtts://127.0.0.1:" + std::to_string(port_);
}

std::string MosquittoBroker::log() const {
    return work_.read("broker.log");
}

// Searches the whole log on each round, so text logged before the call matches too. The log is
// read before the clock is checked, so even a zero timeout looks once.
bool MosquittoBroker::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Returns after the broker has acknowledged the subscription, so a message published afterwards is
// not missed. `this` goes to libmosquitto as user data and comes back to the callbacks as `self`.
Subscriber::Subscriber(const TestPki& pki, const MosquittoBroker& broker, const std::string& topic)
    : mosq_(nullptr, &mosquitto_destroy) {
    static std::atomic<int> counter{0};
    mosquitto_lib_init();
    // A broker drops an existing client when another connects with the same id; process id and
    // counter keep them apart, as in "subscriber-4242-0".
    const std::string id = "subscriber-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    mosq_.reset(mosquitto_new(id.c_str(), true, this));
    if (!mosq_) {
        throw std::runtime_error("mosquitto_new failed");
    }
    mosquitto* m = mosq_.get();
    mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_subscribe_callback_set(m, &Subscriber::on_subscribe);
    mosquitto_message_callback_set(m, &Subscriber::on_message);
    // The chain stops at the first failure. TLS has to be set up before connecting, and the
    // network thread starts last, with both callbacks in place.
    if (mosquitto_tls_set(m, pki.path("ca.pem").c_str(), nullptr, pki.path("client.pem").c_str(),
                          pki.path("client.key").c_str(), nullptr) != MOSQ_ERR_SUCCESS ||
        mosquitto_connect(m, "127.0.0.1", broker.port(), 30) != MOSQ_ERR_SUCCESS ||
        mosquitto_subscribe(m, nullptr, topic.c_str(), 1) != MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(m) != MOSQ_ERR_SUCCESS) {
        throw std::runtime_error("subscriber cannot connect");
    }
    std::unique_lock lock(lock_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [this] { return subscribed_; })) {
        throw std::runtime_error("subscriber not subscribed");
    }
}

// The disconnect has to come first: without force, loop_stop joins the network thread, which ends
// once the client has disconnected. After the join no callback can touch the members being
// destroyed.
Subscriber::~Subscriber() {
    mosquitto_disconnect(mosq_.get());
    mosquitto_loop_stop(mosq_.get(), false);
}

// Hands out messages in order of arrival, each one once. The lock is still held after the wait, so
// on_message cannot change the list between the check and the erase.
std::optional<std::string> Subscriber::next_message(std::chrono::milliseconds timeout) {
    std::unique_lock lock(lock_);
    if (!changed_.wait_for(lock, timeout, [this] { return !messages_.empty(); })) {
        return std::nullopt;
    }
    std::string message = std::move(messages_.front());
    messages_.erase(messages_.begin());
    return message;
}

// Runs on the network thread. Setting the flag under the lock keeps the constructor from missing
// the wake-up between its check and its sleep.
void Subscriber::on_subscribe(mosquitto*, void* self, int, int, const int*) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->lock_);
    s->subscribed_ = true;
    s->changed_.notify_all();
}

// Copies the payload, since libmosquitto frees the message after the callback returns. The
// explicit length keeps zero bytes inside it.
void Subscriber::on_message(mosquitto*, void* self, const mosquitto_message* message) {
    auto* s = static_cast<Subscriber*>(self);
    std::lock_guard lock(s->lock_);
    s->messages_.emplace_back(static_cast<const char*>(message->payload),
                              static_cast<std::size_t>(message->payloadlen));
    s->changed_.notify_all();
}

}  // namespace qor::test
