// Test support: a real nginx on a loopback address, started and stopped with its handle.
#pragma once

#include "tests/support/process.h"

#include <memory>
#include <string>
#include <vector>

// Whole server blocks for nginx_server, and the ports it waits for (on 127.0.0.1).
struct nginx_servers {
    std::string blocks;
    std::vector<int> ports;
};

// nginx (one process, as root, daemon off) with its configuration, logs and temporary files in
// a prefix folder of its own. Each request is logged twice: in access_log_path() in nginx's
// usual form, and for range_requests() as "<request line>|<Range>|<If-Range>|<status>|<body
// bytes sent>" (nginx writes a quote as \x22). The constructor waits up to 5 s for the ports
// to accept connections; running() tells whether they did. The destructor ends nginx and
// removes the prefix folder (never what it serves).
class nginx_server {
  public:
    // Serves web_root (none when empty: server_extra says what to answer) on address:port
    // (IPv6 without brackets: "::1") with sendfile. server_extra goes inside the server block (e.g.
    // a location with limit_rate). listen_options follow the address on the listen line ("ssl" with
    // ssl_certificate lines in server_extra serves TLS).
    explicit nginx_server(const std::string &web_root, int port = 80,
                          const std::string &server_extra = "",
                          const std::string &listen_options = "",
                          const std::string &address = "127.0.0.1");
    // Runs servers.blocks as they are, as a site's own configuration would.
    explicit nginx_server(const nginx_servers &servers);
    ~nginx_server();
    nginx_server(const nginx_server &) = delete;
    nginx_server &operator=(const nginx_server &) = delete;

    bool running() const { return running_; }
    int port() const { return port_; }
    const std::string &access_log_path() const { return access_log_; }
    // GET paths in the access log so far, in order. nginx may log a request after its
    // client has gone: stop() first to have them all.
    std::vector<std::string> requests() const;
    // The range log's lines so far whose request line holds part.
    std::vector<std::string> range_requests(const std::string &part = "") const;
    // nginx's own error log and output, for a failing test to print.
    std::string error_log() const;
    // Ends nginx now (also done by the destructor); waits at most 5 s.
    void stop();

  private:
    void start(const std::string &servers, const std::string &address,
               const std::vector<int> &ports);

    std::string prefix_;
    std::string access_log_;
    int port_ = 0;
    std::unique_ptr<background_process> nginx_;
    bool running_ = false;
};

// 1 when something accepts TCP connections on address:port (either family) within timeout_ms.
bool wait_for_local_port(int port, int timeout_ms, const std::string &address = "127.0.0.1");
