#include "support/web_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace qor::test {
namespace {

constexpr const char* kNginx = "/usr/sbin/nginx";
constexpr const char* kApache = "/usr/sbin/apache2";
constexpr const char* kApacheModules = "/usr/lib/apache2/modules";

int pick_free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts_connections(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return connected;
}

// The server's worker may run as another user: the document root is open
// to everyone, the key only to its owner.
void open_to_all(const std::string& path, mode_t mode) {
    ::chmod(path.c_str(), mode);
}

std::string nginx_config(const std::string& work, int port) {
    std::ostringstream c;
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << work << "/logs/nginx.pid;\nerror_log " << work << "/logs/error.log warn;\n"
      << "events { worker_connections 64; }\nhttp {\n";
    for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        c << "  " << temp << "_temp_path " << work << "/tmp/" << temp << ";\n";
    }
    c << "  log_format conn '$connection $ssl_session_reused $request_method $request_uri \"$http_range\" "
         "$status';\n"
      << "  access_log " << work << "/logs/access.log conn;\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_protocols TLSv1.2 TLSv1.3;\n"
      << "    ssl_certificate " << work << "/server.pem;\n    ssl_certificate_key " << work
      << "/server.key;\n"
      << "    root " << work << "/root;\n  }\n}\n";
    return c.str();
}

std::string apache_config(const std::string& work, int port) {
    std::ostringstream c;
    c << "ServerRoot " << work << "\nListen 127.0.0.1:" << port << "\nServerName 127.0.0.1\n"
      << "PidFile " << work << "/logs/httpd.pid\nErrorLog " << work << "/logs/error.log\n"
      << "DefaultRuntimeDir " << work << "/logs\nMutex file:" << work << "/logs default\n";
    for (const char* module : {"mpm_event", "authz_core", "ssl"}) {
        c << "LoadModule " << module << "_module " << kApacheModules << "/mod_" << module << ".so\n";
    }
    if (::geteuid() == 0) {
        // Apache refuses to serve as root; its workers run as "nobody".
        c << "User #65534\nGroup #65534\n";
    }
    c << "KeepAlive On\nDocumentRoot " << work << "/root\n"
      << "<Directory " << work << "/root>\n  Require all granted\n</Directory>\n"
      << "SSLEngine on\nSSLProtocol -all +TLSv1.2 +TLSv1.3\n"
      << "SSLCertificateFile " << work << "/server.pem\nSSLCertificateKeyFile " << work << "/server.key\n"
      << "LogFormat \"%{remote}p %{SSL_SESSION_RESUMED}x %m %U%q \\\"%{Range}i\\\" %>s\" conn\n"
      << "CustomLog " << work << "/logs/access.log conn\n";
    return c.str();
}

Access parse_line(const std::string& line) {
    std::istringstream in(line);
    Access access;
    std::string resumed;
    in >> access.connection >> resumed >> access.method >> access.target >> access.range >> access.status;
    access.resumed = resumed == "r" || resumed == "Resumed";
    if (access.range.size() >= 2 && access.range.front() == '"') {
        access.range = access.range.substr(1, access.range.size() - 2);
    }
    return access;
}

}  // namespace

std::string to_string(WebServerKind kind) {
    return kind == WebServerKind::Nginx ? "nginx" : "apache";
}

WebServer::WebServer(WebServerKind kind, const CertificatePem& certificate, int port) : kind_(kind) {
    open_to_all(work_.path(), 0755);
    work_.write("root/.keep", "");
    open_to_all(work_.file("root"), 0755);
    work_.write("logs/access.log", "");
    work_.write("tmp/.keep", "");
    work_.write("server.pem", certificate.certificate);
    work_.write("server.key", certificate.private_key);
    open_to_all(work_.file("server.key"), 0600);
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (try_start(port != 0 ? port : pick_free_port())) {
            return;
        }
        if (port != 0) {
            break;
        }
    }
    throw std::runtime_error(to_string(kind) + " did not start: " + work_.read("logs/error.log") +
                             work_.read("logs/stderr.log"));
}

WebServer::~WebServer() {
    stop();
}

std::string WebServer::config(int port) const {
    return kind_ == WebServerKind::Nginx ? nginx_config(work_.path(), port)
                                         : apache_config(work_.path(), port);
}

bool WebServer::try_start(int port) {
    const std::string conf = work_.write("server.conf", config(port));
    const std::string err_log = work_.file("logs/error.log");
    std::vector<std::string> args;
    if (kind_ == WebServerKind::Nginx) {
        args = {kNginx, "-e", err_log, "-c", conf};
    } else {
        args = {kApache, "-f", conf, "-DFOREGROUND"};
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string out = work_.write("logs/stderr.log", "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw std::runtime_error("cannot start " + to_string(kind_));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        if (accepts_connections(port)) {
            port_ = port;
            // The probe connection sent no request, so it is not in the log.
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop();
    return false;
}

void WebServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
}

std::string WebServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + "/" + std::string(path);
}

void WebServer::put(const std::string& path, std::string_view content) const {
    const std::string file = work_.write("root/" + path, content);
    for (auto dir = std::filesystem::path(file).parent_path();
         dir.string().size() > work_.file("root").size(); dir = dir.parent_path()) {
        open_to_all(dir.string(), 0755);
    }
    open_to_all(file, 0644);
}

std::vector<Access> WebServer::log() const {
    std::vector<Access> lines;
    std::istringstream in(work_.read("logs/access.log"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(parse_line(line));
        }
    }
    return lines;
}

bool WebServer::wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log().size() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::string> WebServer::requests(std::string_view target) const {
    std::vector<std::string> out;
    for (const Access& a : log()) {
        if (a.target == target) {
            out.push_back(a.method + " " + a.range);
        }
    }
    return out;
}

std::size_t WebServer::connections() const {
    std::set<std::string> seen;
    for (const Access& a : log()) {
        seen.insert(a.connection);
    }
    return seen.size();
}

}  // namespace qor::test
