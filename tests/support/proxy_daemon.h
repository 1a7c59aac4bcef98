// Test support: real proxy servers for the proxy tests: Debian's squid as a forward proxy and
// dante as a SOCKS5 server, each in a folder of its own in the sandbox's private /tmp.
#pragma once

#include "tests/support/process.h"

#include <memory>
#include <string>
#include <vector>

// A proxy server run for a test. Its files lie in a folder owned by the user it drops root for
// (the checkout may lie below a folder that user cannot enter); the process is ended and the
// folder removed with the object.
class proxy_daemon {
  public:
    explicit proxy_daemon(const char *user);
    ~proxy_daemon();
    proxy_daemon(const proxy_daemon &) = delete;
    proxy_daemon &operator=(const proxy_daemon &) = delete;

    std::string operator/(const std::string &leaf) const { return path_ + "/" + leaf; }
    // Writes the configuration, starts argv and waits (20 s at most) for every port to accept.
    void start(const std::string &conf, const std::vector<std::string> &argv,
               const std::vector<int> &ports);
    bool running() const { return running_; }
    // What it logged ("log" in its folder) and printed, for a failing test to show.
    std::string logs() const;
    // squid's access log: one line a request it handled.
    std::string access_log() const;

  private:
    std::string path_;
    bool ok_ = false;
    bool running_ = false;
    std::unique_ptr<background_process> process_;
};

// The users squid's login port knows: player / hunter2, and one whose name and password hold
// the characters a proxy URL must percent-encode.
inline constexpr char squid_user[] = "player";
inline constexpr char squid_password[] = "hunter2";
inline constexpr char squid_odd_user[] = "pl@yer";
inline constexpr char squid_odd_password[] = "p@ss:word";

// squid as a forward proxy on 127.0.0.1, three ports from first_port on: first_port opens
// tunnels for anyone, first_port + 1 only with Basic credentials, first_port + 2 refuses
// CONNECT. Plain requests are served on the first two with the same rules. It finds hosts in
// hosts_file and caches nothing.
void start_squid(proxy_daemon &squid, int first_port = 3128,
                 const std::string &hosts_file = "/etc/hosts");

// dante as a SOCKS5 server without authentication on 127.0.0.1:port.
void start_dante(proxy_daemon &dante, int port = 1080);

// Both, for a test suite: squid from 3128 on and dante on 1080, ended with the object.
struct real_proxies {
    proxy_daemon squid{"proxy"};
    proxy_daemon socks{"nobody"};
    real_proxies() {
        start_squid(squid);
        start_dante(socks);
    }
};
