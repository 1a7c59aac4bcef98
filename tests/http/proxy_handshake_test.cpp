// The proxy handshakes against peers: scripted fake proxies for the answers real ones rarely
// give, and real squid (CONNECT, Basic credentials, a refusal) and dante (SOCKS5) in the
// test's private network.
#include "http/http_proxy.h"

#include "http/http_values.h"
#include "net/tcp_socket.h"
#include "tests/http/proxy_test_util.h"
#include "tests/net/local_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace {

const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

http_proxy proxy_at(const std::string &url) {
    http_proxy proxy;
    EXPECT_EQ(http_parse_proxy_url(url.c_str(), &proxy), nullptr) << url;
    return proxy;
}

// A plain connection to 127.0.0.1:port.
bool connect_to(qorl_tcp_socket &socket, int port) {
    sockaddr_in address = loopback_address();
    return socket.connect_with_timeout(&address, port, 2000) == 1;
}

// Reads exactly n bytes from fd within 3 s ("" when they did not come).
std::string read_exactly(int fd, size_t n) {
    std::string got;
    const int64_t until = monotonic_ms() + 3000;
    while (got.size() < n && monotonic_ms() < until) {
        char buffer[512];
        const ssize_t r = recv(fd, buffer, std::min(sizeof buffer, n - got.size()), MSG_DONTWAIT);
        if (r == 0)
            break;
        if (r > 0)
            got.append(buffer, r);
        else
            usleep(5000);
    }
    return got.size() == n ? got : "";
}

bool send_text(int fd, const std::string &bytes) {
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

class ProxyHandshake : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sigpipe_ignored); }
    void TearDown() override {
        // No credential reaches the log, whatever happened.
        const std::string text = log.text();
        for (const char *secret : {"hunter2", "s3cret", "aHVudGVy", "cGxheWVy", "player"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
    }
    log_capture log;
};

struct connect_case {
    const char *what;
    std::string answer;
    int hold_ms; // how long the fake proxy keeps the connection after answering
    int result;
    int status;
    const char *cause; // part of the reason ("" on success)
    std::string after; // bytes the tunnel must still hold
};

TEST_F(ProxyHandshake, ConnectAnswersFromAFakeProxy) {
    const std::vector<connect_case> cases = {
        {"200, tunnel bytes untouched", "HTTP/1.1 200 Connection established\r\n\r\nGARBAGE", 0, 1,
         200, "", "GARBAGE"},
        {"200 over HTTP/1.0, bare line feeds", "HTTP/1.0 200 OK\n\n\x16\x03", 0, 1, 200, "",
         "\x16\x03"},
        {"407", "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 4\r\n\r\nnope", 0, 0,
         407, "refused CONNECT with status 407 (credentials needed or refused)", ""},
        {"403", "HTTP/1.1 403 Forbidden\r\n\r\n", 0, 0, 403, "status 403 (forbidden)", ""},
        {"502", "HTTP/1.1 502 Bad Gateway\r\n\r\n", 0, 0, 502, "status 502", ""},
        {"200 with a body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, -1, 0,
         "gave no usable answer to CONNECT: the proxy answered CONNECT with a body", ""},
        {"garbage", "220 mail.example ESMTP\r\n", 0, -1, 0, "not an HTTP status line", ""},
        {"closed mid-head", "HTTP/1.1 200 OK\r\nVia:", 0, -1, 0,
         "closed the connection before its answer was complete", ""},
        {"never answers", "", 3000, -1, 0, "did not answer in time", ""},
        {"answers half a head, then nothing", "HTTP/1.1 200 OK\r\n", 3000, -1, 0,
         "did not answer in time", ""},
    };
    for (const connect_case &c : cases) {
        std::string request;
        scripted_peer peer([&](int fd) {
            request = read_request_head(fd);
            send_text(fd, c.answer);
            if (c.hold_ms > 0)
                drain_until_closed(fd, c.hold_ms);
            return 0;
        });
        qorl_tcp_socket socket;
        ASSERT_TRUE(connect_to(socket, peer.port())) << c.what;
        const http_proxy proxy = proxy_at("http://127.0.0.1:" + std::to_string(peer.port()));
        int status = -5;
        fixed_text reason;
        const int64_t start = monotonic_ms();
        const int r = http_proxy_connect(socket, proxy, "updates.duskmere.example", 443,
                                         start + 400, &status, &reason);
        EXPECT_EQ(r, c.result) << c.what << ": " << reason.text;
        EXPECT_EQ(status, c.status) << c.what;
        EXPECT_NE(std::string(reason.text).find(c.cause), std::string::npos)
            << c.what << ": " << reason.text;
        if (c.result != 1) {
            EXPECT_EQ(std::string(reason.text).find("proxy 'http://127.0.0.1:"), 0u) << reason.text;
        }
        // The deadline holds, with room for a slow machine.
        EXPECT_LT(monotonic_ms() - start, 2000) << c.what;
        if (!c.after.empty()) {
            EXPECT_EQ(tunnel_bytes(socket, c.after.size()), c.after) << c.what;
        }
        socket.close_connection();
    }
    // Each failure is logged, naming the proxy.
    EXPECT_TRUE(log.contains("Error in http_proxy_connect(), proxy 'http://127.0.0.1:"))
        << log.text();
}

TEST_F(ProxyHandshake, ConnectRequestNamesTheTargetAndCarriesBasicCredentials) {
    const struct {
        std::string url;
        const char *host;
        int port;
        std::string expected;
    } cases[] = {
        {"http://127.0.0.1:PORT", "updates.duskmere.example", 443,
         "CONNECT updates.duskmere.example:443 HTTP/1.1\r\nHost: updates.duskmere.example:443\r\n"
         "\r\n"},
        {"http://127.0.0.1:PORT", "2001:db8::1", 8443,
         "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n"},
        {"http://127.0.0.1:PORT", "[::1]", 443,
         "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"},
        // "player:hunter2" and "pl@yer:hun:ter2", percent-encoded in the URL.
        {"http://player:hunter2@127.0.0.1:PORT", "a.example", 443,
         "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n"
         "Proxy-Authorization: Basic cGxheWVyOmh1bnRlcjI=\r\n\r\n"},
        {"http://pl%40yer:hun%3Ater2@127.0.0.1:PORT", "a.example", 443,
         "CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n"
         "Proxy-Authorization: Basic cGxAeWVyOmh1bjp0ZXIy\r\n\r\n"},
    };
    for (const auto &c : cases) {
        std::string request;
        {
            scripted_peer peer([&](int fd) {
                request = read_request_head(fd);
                send_text(fd, "HTTP/1.1 200 OK\r\n\r\n");
                return 0;
            });
            std::string url = c.url;
            url.replace(url.find("PORT"), 4, std::to_string(peer.port()));
            qorl_tcp_socket socket;
            ASSERT_TRUE(connect_to(socket, peer.port()));
            int status = 0;
            fixed_text reason;
            EXPECT_EQ(http_proxy_connect(socket, proxy_at(url), c.host, c.port,
                                         monotonic_ms() + 2000, &status, &reason),
                      1)
                << reason.text;
            socket.close_connection();
        }
        EXPECT_EQ(request, c.expected);
    }
}

// A fake SOCKS5 server: reads the greeting, the login when it chose one and the request,
// keeping every byte, and answers each with the case's bytes ("" stops there).
struct socks_case {
    const char *what;
    std::string url; // PORT stands for the fake's port
    const char *host;
    const char *address; // for socks5://, or null
    std::string method;  // answer to the greeting
    std::string verdict; // answer to the login
    std::string reply;   // answer to the request, tunnel bytes after it
    int result;
    int code;
    const char *cause;
    std::string request; // every byte the fake received
    std::string after;   // tunnel bytes that must still be there
};

std::string socks_fake(int fd, const socks_case &c) {
    std::string got = read_exactly(fd, 2);
    if (got.size() < 2)
        return got;
    got += read_exactly(fd, static_cast<unsigned char>(got[1]));
    if (c.method.empty())
        drain_until_closed(fd, 1000); // a server that never answers
    if (!send_text(fd, c.method) || c.method.size() < 2)
        return got;
    if (c.method[1] == 2) {
        std::string login = read_exactly(fd, 2);
        if (login.size() < 2)
            return got + login;
        login += read_exactly(fd, static_cast<unsigned char>(login[1]));
        const std::string password_length = read_exactly(fd, 1);
        if (password_length.empty())
            return got + login;
        login += password_length + read_exactly(fd, static_cast<unsigned char>(password_length[0]));
        got += login;
        if (!send_text(fd, c.verdict) || c.verdict != std::string("\x01\x00", 2))
            return got;
    }
    std::string request = read_exactly(fd, 4);
    if (request.size() < 4)
        return got + request;
    const int type = request[3];
    if (type == 3) {
        const std::string length = read_exactly(fd, 1);
        request += length + read_exactly(fd, static_cast<unsigned char>(length[0]) + 2);
    } else {
        request += read_exactly(fd, (type == 1 ? 4 : 16) + 2);
    }
    send_text(fd, c.reply);
    drain_until_closed(fd, 1000);
    return got + request;
}

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values)
        s += static_cast<char>(v);
    return s;
}

TEST_F(ProxyHandshake, Socks5AnswersFromAFakeServer) {
    const std::string none = bytes({5, 0});
    const std::string ok_v4 = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90});
    const std::string greet = bytes({5, 1, 0});
    const std::string greet_login = bytes({5, 2, 0, 2});
    const std::string to_name =
        bytes({5, 1, 0, 3, 24}) + "updates.duskmere.example" + bytes({0x01, 0xbb});
    const std::vector<socks_case> cases = {
        {"socks5h sends the name; IPv4 reply", "socks5h://127.0.0.1:PORT",
         "updates.duskmere.example", nullptr, none, "", ok_v4 + "TUNNEL", 1, 0, "", greet + to_name,
         "TUNNEL"},
        {"a name reply", "socks5h://127.0.0.1:PORT", "updates.duskmere.example", nullptr, none, "",
         bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}) + "TUNNEL", 1, 0, "", greet + to_name,
         "TUNNEL"},
        {"an IPv6 reply", "socks5h://127.0.0.1:PORT", "updates.duskmere.example", nullptr, none, "",
         bytes({5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}) + "TUNNEL", 1,
         0, "", greet + to_name, "TUNNEL"},
        {"socks5 sends the resolved address", "socks5://127.0.0.1:PORT", "updates.duskmere.example",
         "127.0.0.9", none, "", ok_v4, 1, 0, "",
         greet + bytes({5, 1, 0, 1, 127, 0, 0, 9, 0x01, 0xbb}), ""},
        {"socks5 with an IPv6 address", "socks5://127.0.0.1:PORT", "updates.duskmere.example",
         "2001:db8::2", none, "", ok_v4, 1, 0, "",
         greet +
             bytes({5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0xbb}),
         ""},
        {"socks5h with an address literal sends the address", "socks5h://127.0.0.1:PORT", "[::1]",
         nullptr, none, "", ok_v4, 1, 0, "",
         greet + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb}), ""},
        {"user and password", "socks5h://player:hunter2@127.0.0.1:PORT", "updates.duskmere.example",
         nullptr, bytes({5, 2}), bytes({1, 0}), ok_v4 + "T", 1, 0, "",
         greet_login + bytes({1, 6}) + "player" + bytes({7}) + "hunter2" + to_name, "T"},
        {"credentials offered, none wanted", "socks5h://player:hunter2@127.0.0.1:PORT",
         "updates.duskmere.example", nullptr, none, "", ok_v4, 1, 0, "", greet_login + to_name, ""},
        {"login refused", "socks5h://player:hunter2@127.0.0.1:PORT", "updates.duskmere.example",
         nullptr, bytes({5, 2}), bytes({1, 1}), "", 0, -1, "refused the user and password",
         greet_login + bytes({1, 6}) + "player" + bytes({7}) + "hunter2", ""},
        {"no acceptable method", "socks5h://127.0.0.1:PORT", "updates.duskmere.example", nullptr,
         bytes({5, 0xff}), "", "", 0, -1, "wants authentication", greet, ""},
        {"wants a login none was given", "socks5h://127.0.0.1:PORT", "updates.duskmere.example",
         nullptr, bytes({5, 2}), "", "", 0, -1, "wants authentication", greet, ""},
        {"connection refused", "socks5h://127.0.0.1:PORT", "updates.duskmere.example", nullptr,
         none, "", bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), 0, 5,
         "refused the connection: connection refused (reply 5)", greet + to_name, ""},
        {"unknown address type", "socks5h://127.0.0.1:PORT", "updates.duskmere.example", nullptr,
         none, "", bytes({5, 0, 0, 9, 1, 2, 3, 4, 5, 6}), -1, 0,
         "answered with an unknown address type 9", greet + to_name, ""},
        {"not SOCKS 5", "socks5h://127.0.0.1:PORT", "updates.duskmere.example", nullptr,
         "HTTP/1.1 400 Bad Request\r\n\r\n", "", "", -1, 0, "does not speak SOCKS version 5", greet,
         ""},
        {"reply cut short", "socks5h://127.0.0.1:PORT", "updates.duskmere.example", nullptr, none,
         "", bytes({5, 0, 0, 1, 127}), -1, 0, "did not answer in time", greet + to_name, ""},
        {"never answers", "socks5h://127.0.0.1:PORT", "updates.duskmere.example", nullptr, "", "",
         "", -1, 0, "did not answer in time", greet, ""},
    };
    for (const socks_case &c : cases) {
        std::string received;
        {
            scripted_peer peer([&](int fd) {
                received = socks_fake(fd, c);
                return 0;
            });
            std::string url = c.url;
            url.replace(url.find("PORT"), 4, std::to_string(peer.port()));
            sockaddr_storage address{};
            if (c.address != nullptr && strchr(c.address, ':') != nullptr) {
                auto *v6 = reinterpret_cast<sockaddr_in6 *>(&address);
                v6->sin6_family = AF_INET6;
                inet_pton(AF_INET6, c.address, &v6->sin6_addr);
            } else if (c.address != nullptr) {
                auto *v4 = reinterpret_cast<sockaddr_in *>(&address);
                v4->sin_family = AF_INET;
                inet_pton(AF_INET, c.address, &v4->sin_addr);
            }
            qorl_tcp_socket socket;
            ASSERT_TRUE(connect_to(socket, peer.port()));
            int code = -5;
            fixed_text reason;
            const int64_t start = monotonic_ms();
            const int r =
                http_proxy_socks5(socket, proxy_at(url), c.host,
                                  c.address ? reinterpret_cast<sockaddr *>(&address) : nullptr, 443,
                                  start + 400, &code, &reason);
            EXPECT_EQ(r, c.result) << c.what << ": " << reason.text;
            EXPECT_EQ(code, c.code) << c.what;
            EXPECT_NE(std::string(reason.text).find(c.cause), std::string::npos)
                << c.what << ": " << reason.text;
            EXPECT_LT(monotonic_ms() - start, 2000) << c.what;
            if (!c.after.empty()) {
                EXPECT_EQ(tunnel_bytes(socket, c.after.size()), c.after) << c.what;
            }
            socket.close_connection();
        }
        EXPECT_EQ(received, c.request) << c.what;
    }
}

} // namespace
