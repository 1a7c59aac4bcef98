// Test support: nginx started with a generated configuration in a private prefix folder.
#include "tests/support/nginx.h"

#include "tests/support/files.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

// Parses address as IPv4 first, then as IPv6, into one sockaddr_storage so a single probe serves
// either family; the length given to connect follows the family that matched. Text neither parser
// accepts returns false at once, without waiting.
bool wait_for_local_port(int port, int timeout_ms, const std::string &address) {
    sockaddr_storage where{};
    socklen_t length = sizeof(sockaddr_in);
    auto *v4 = reinterpret_cast<sockaddr_in *>(&where);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&where);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(port));
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(port));
        length = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    // Each probe opens a fresh socket and closes it whether or not connect succeeded, so repeated
    // refused attempts leave no descriptors behind; the probe and timeout_ms go to wait_until.
    return wait_until(
        [&]() {
            int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0)
                return false;
            bool ok = connect(fd, reinterpret_cast<sockaddr *>(&where), length) == 0;
            close(fd);
            return ok;
        },
        timeout_ms);
}

nginx_server::nginx_server(const std::string &web_root, int port, const std::string &server_extra,
                           const std::string &listen_options, const std::string &address)
    : port_(port) {
    // An empty web_root adds no root directive, leaving the content to server_extra; "/srv/a"
    // gives " root /srv/a;".
    const std::string root = web_root.empty() ? "" : " root " + web_root + ";";
    // nginx takes an IPv6 address in brackets.
    const bool v6 = address.find(':') != std::string::npos;
    start("  server { listen " + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) +
              " " + listen_options + ";" + root + "\n" + server_extra + "\n  }\n",
          address, {port});
}

nginx_server::nginx_server(const nginx_servers &servers)
    : port_(servers.ports.empty() ? 0 : servers.ports.front()) {
    start(servers.blocks, "127.0.0.1", servers.ports);
}

void nginx_server::start(const std::string &servers, const std::string &address,
                         const std::vector<int> &ports) {
    // The counter is shared by every server in the process and incremented before use, so each
    // start gets its own prefix even on a shared port: pid 4321's second server uses
    // ".../nginx-4321-2".
    static int started = 0; // two servers of one test may listen on one port
    std::string base = std::string(DUSKMERE_BINARY_DIR) + "/scratch";
    mkdir(base.c_str(), 0755);
    prefix_ = base + "/nginx-" + std::to_string(getpid()) + "-" + std::to_string(++started);
    // Removing first clears a leftover folder with the same pid and number. logs and tmp must
    // exist before nginx starts, because the configuration points its log and temporary paths into
    // them. If this fails, nothing starts and running() stays false.
    std::string cmd =
        "rm -rf '" + prefix_ + "' && mkdir -p '" + prefix_ + "/logs' '" + prefix_ + "/tmp'";
    if (system(cmd.c_str()) != 0)
        return;
    access_log_ = prefix_ + "/logs/access.log";
    std::ostringstream conf;
    // Relative paths such as logs/ and tmp/ resolve against the -p prefix. master_process off and
    // daemon off keep nginx as the one forked process, so stop() can signal it by pid. The two
    // access_log lines write the two logs that requests() and range_requests() parse.
    conf << "worker_processes 1; master_process off; daemon off; user root;\n"
         << "pid logs/nginx.pid; error_log logs/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http { include /etc/nginx/mime.types; default_type application/octet-stream;\n"
         << "  log_format ranges '$request|$http_range|$http_if_range|$status|$body_bytes_sent';\n"
         << "  access_log " << access_log_ << "; access_log logs/ranges.log ranges;\n"
         << "  sendfile on; keepalive_timeout 5;\n"
         << "  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;\n"
         << "  fastcgi_temp_path tmp/fastcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;\n"
         << servers << "}\n";
    if (!write_file(prefix_ + "/nginx.conf", conf.str()))
        return;
    // -e sends nginx's earliest errors to the prefix's error log, and its stderr goes to
    // stderr.log; error_log() joins both.
    nginx_ = std::make_unique<background_process>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", prefix_ + "/", "-c", "nginx.conf", "-e",
                                 prefix_ + "/logs/error.log"},
        std::vector<std::string>{}, prefix_ + "/logs/stderr.log");
    running_ = true;
    // running_ ends true only when every port accepted in time. After the first failure, the &&
    // skips probing the remaining ports. With no ports at all, it stays true.
    for (int port : ports)
        running_ = running_ && wait_for_local_port(port, 5000, address);
}

void nginx_server::stop() {
    if (nginx_ != nullptr) {
        // SIGTERM lets nginx finish its logs. If it has not ended after 5 s, kill_now sends
        // SIGKILL and reaps it. The reset means a second stop(), or the destructor, finds nothing
        // to signal.
        kill(nginx_->pid(), SIGTERM);
        if (!nginx_->wait(5000))
            nginx_->kill_now(SIGKILL);
        nginx_.reset();
    }
    running_ = false;
}

nginx_server::~nginx_server() {
    stop();
    if (!prefix_.empty()) {
        std::string cmd = "rm -rf '" + prefix_ + "'";
        // A failed removal does not change teardown; the result is read only to be discarded.
        if (system(cmd.c_str()) != 0) {
        }
    }
}

std::string nginx_server::error_log() const {
    return read_file(prefix_ + "/logs/error.log") + read_file(prefix_ + "/logs/stderr.log");
}

std::vector<std::string> nginx_server::requests() const {
    std::vector<std::string> paths;
    const std::string log = read_file(access_log_);
    // Finds each quoted request line that starts with "GET " and takes the text up to the next
    // space: "\"GET /a.iso HTTP/1.1\"" yields "/a.iso". The search resumes past the matched
    // prefix, so each request counts once; other methods are skipped.
    for (size_t at = log.find("\"GET "); at != std::string::npos; at = log.find("\"GET ", at)) {
        at += 5;
        paths.push_back(log.substr(at, log.find(' ', at) - at));
    }
    return paths;
}

std::vector<std::string> nginx_server::range_requests(const std::string &part) const {
    std::vector<std::string> lines;
    std::istringstream log(read_file(prefix_ + "/logs/ranges.log"));
    for (std::string line; std::getline(log, line);)
        if (line.substr(0, line.find('|')).find(part) != std::string::npos)
            lines.push_back(line);
    return lines;
}
