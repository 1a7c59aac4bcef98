// The proxy handshakes against real proxies in the test's private network: squid as a forward
// proxy (CONNECT open, behind Basic credentials, refused) and dante as a SOCKS5 server.
#include "http/http_proxy.h"

#include "http/http_values.h"
#include "net/tcp_socket.h"
#include "tests/http/proxy_test_util.h"
#include "tests/net/local_peers.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/proxy_daemon.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

const int open_port = 3128;   // CONNECT for anyone
const int login_port = 3129;  // CONNECT with Basic credentials only
const int closed_port = 3130; // CONNECT refused
const int socks_port = 1080;

// The update host: greets each connection through the tunnel, then closes.
class greeting_host {
  public:
    greeting_host() {
        thread_ = std::thread([this] {
            for (int served = 0; served < 8 && !stopping_; ++served) {
                const int fd = listener_.accept_one(500);
                if (fd < 0) {
                    --served;
                    continue;
                }
                const std::string hello = "hello from the update host";
                if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) < 0) {
                }
                drain_until_closed(fd, 2000);
                close(fd);
            }
        });
    }
    ~greeting_host() {
        stopping_ = true;
        thread_.join();
    }
    greeting_host(const greeting_host &) = delete;
    greeting_host &operator=(const greeting_host &) = delete;
    int port() const { return listener_.port(); }

  private:
    local_listener listener_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

class RealProxies : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(sigpipe_ignored);
        proxies = new real_proxies;
        squid = &proxies->squid;
        socks = &proxies->socks;
    }
    static void TearDownTestSuite() { delete proxies; }
    void TearDown() override {
        const std::string text = log.text();
        for (const char *secret : {"hunter2", "cGxheWVy", "player"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
    static real_proxies *proxies;
    static proxy_daemon *squid;
    static proxy_daemon *socks;
    log_capture log;
    greeting_host host;
};
real_proxies *RealProxies::proxies = nullptr;
proxy_daemon *RealProxies::squid = nullptr;
proxy_daemon *RealProxies::socks = nullptr;

struct squid_case {
    const char *what;
    int port;
    const char *credentials; // "user:password@" or ""
    int result;
    int status;
};

TEST_F(RealProxies, SquidOpensTunnelsOrRefusesThemWithItsStatus) {
    ASSERT_TRUE(squid->running()) << squid->logs();
    const std::vector<squid_case> cases = {
        {"open", open_port, "", 1, 200},
        {"credentials given where none are asked", open_port, "player:hunter2@", 1, 200},
        {"credentials needed, none given", login_port, "", 0, 407},
        {"credentials needed and given", login_port, "player:hunter2@", 1, 200},
        {"a wrong password", login_port, "player:hunter3@", 0, 407},
        {"CONNECT refused", closed_port, "", 0, 403},
    };
    for (const squid_case &c : cases) {
        http_proxy proxy;
        const std::string url =
            std::string("http://") + c.credentials + "127.0.0.1:" + std::to_string(c.port);
        ASSERT_EQ(http_parse_proxy_url(url.c_str(), &proxy), nullptr);
        qorl_tcp_socket socket;
        sockaddr_in address = loopback_address();
        ASSERT_EQ(socket.connect_with_timeout(&address, c.port, 2000), 1) << c.what;
        int status = 0;
        fixed_text reason;
        const int r = http_proxy_connect(socket, proxy, "updates.duskmere.example", host.port(),
                                         monotonic_ms() + 10000, &status, &reason);
        EXPECT_EQ(r, c.result) << c.what << ": " << reason.text;
        EXPECT_EQ(status, c.status) << c.what;
        if (r == 1) {
            EXPECT_EQ(tunnel_bytes(socket, 26), "hello from the update host") << c.what;
        } else {
            EXPECT_NE(std::string(reason.text).find("refused CONNECT with status"),
                      std::string::npos)
                << reason.text;
        }
        socket.close_connection();
    }
}

TEST_F(RealProxies, DanteOpensTunnelsToANameOrAnAddress) {
    ASSERT_TRUE(socks->running()) << socks->logs();
    sockaddr_in resolved = loopback_address();
    const struct {
        const char *url;
        const sockaddr *address;
        int target_port;
        int result;
        int reply;
    } cases[] = {
        {"socks5h://127.0.0.1:1080", nullptr, host.port(), 1, 0},
        {"socks5://127.0.0.1:1080", reinterpret_cast<sockaddr *>(&resolved), host.port(), 1, 0},
        // Nothing listens there: dante says so in its reply.
        {"socks5h://127.0.0.1:1080", nullptr, unused_port(), 0, 5},
    };
    for (const auto &c : cases) {
        http_proxy proxy;
        ASSERT_EQ(http_parse_proxy_url(c.url, &proxy), nullptr);
        qorl_tcp_socket socket;
        sockaddr_in address = loopback_address();
        ASSERT_EQ(socket.connect_with_timeout(&address, socks_port, 2000), 1);
        int reply = -5;
        fixed_text reason;
        const int r = http_proxy_socks5(socket, proxy, "updates.duskmere.example", c.address,
                                        c.target_port, monotonic_ms() + 10000, &reply, &reason);
        EXPECT_EQ(r, c.result) << c.url << ": " << reason.text << socks->logs();
        EXPECT_EQ(reply, c.reply) << c.url;
        if (r == 1) {
            EXPECT_EQ(tunnel_bytes(socket, 26), "hello from the update host") << c.url;
        }
        socket.close_connection();
    }
}

} // namespace
