// Test support for flaky and spread-out delivery: addressed nginx, the cutting proxy, a
// silent host.
#include "tests/e2e/delivery_support.h"

#include "tests/support/files.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <sstream>

namespace {

// 1 when something accepts connections on address:port.
bool accepts(const std::string &address, int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Hands each connection taken on listener to take, until stopping is set (seen within
// 50 ms).
void accept_until(int listener, const std::atomic<bool> &stopping,
                  const std::function<void(int)> &take) {
    while (!stopping) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            take(client);
    }
}

} // namespace

addressed_nginx::addressed_nginx(const std::string &prefix, const std::string &address,
                                 const std::string &server_conf, int port)
    : prefix_(prefix) {
    if (system(("mkdir -p '" + prefix_ + "/logs' '" + prefix_ + "/tmp'").c_str()) != 0)
        return;
    std::ostringstream conf;
    conf << "worker_processes 1; master_process off; daemon off; user root;\n"
         << "pid logs/nginx.pid; error_log logs/error.log warn;\n"
         << "events { worker_connections 64; }\n"
         << "http { include /etc/nginx/mime.types; default_type application/octet-stream;\n"
         << "  log_format ranges '$request|$http_range|$http_if_range|$status|$body_bytes_sent';\n"
         << "  access_log logs/ranges.log ranges; sendfile on;\n"
         << "  client_body_temp_path tmp/body; proxy_temp_path tmp/proxy;\n"
         << "  fastcgi_temp_path tmp/fastcgi; uwsgi_temp_path tmp/uwsgi; scgi_temp_path tmp/scgi;\n"
         << "  server { listen " << address << ":" << port << ";\n"
         << server_conf << "\n  } }\n";
    if (!write_file(prefix_ + "/nginx.conf", conf.str()))
        return;
    nginx_ = std::make_unique<background_process>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", prefix_ + "/", "-c", "nginx.conf", "-e",
                                 prefix_ + "/logs/error.log"});
    running_ = wait_until([&]() { return accepts(address, port); }, 5000);
}

std::vector<std::string> addressed_nginx::requests(const std::string &part) const {
    std::vector<std::string> lines;
    std::istringstream log(read_file(prefix_ + "/logs/ranges.log"));
    for (std::string line; std::getline(log, line);)
        if (line.substr(0, line.find('|')).find(part) != std::string::npos)
            lines.push_back(line);
    return lines;
}

cutting_proxy::cutting_proxy(int upstream_port, const std::string &cut_path, long cut_bytes)
    : folder_("cutting-proxy") {
    proxy_ = std::make_unique<background_process>(
        std::vector<std::string>{"/usr/bin/python3",
                                 DUSKMERE_SOURCE_DIR "/scripts/lib/cut_proxy.py", "127.0.0.1",
                                 "127.0.0.1:" + std::to_string(upstream_port), cut_path,
                                 std::to_string(cut_bytes), folder_ / "passed"},
        std::vector<std::string>{}, folder_ / "output.log");
    running_ = wait_for_local_port(80, 5000);
}

long cutting_proxy::body_bytes_passed() const {
    return atol(read_file(folder_ / "passed").c_str());
}

silent_host::silent_host(const char *address) {
    listener_ = listen_on_address(address, 80, 8, SOCK_CLOEXEC, nullptr);
    if (listener_ >= 0)
        thread_ = std::thread([this]() { serve(); });
}

silent_host::~silent_host() {
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
    for (int fd : taken_)
        close(fd);
    if (listener_ >= 0)
        close(listener_);
}

void silent_host::serve() {
    accept_until(listener_, stopping_, [this](int client) {
        taken_.push_back(client);
        ++connections_;
    });
}
