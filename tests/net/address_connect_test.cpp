// Connecting over several addresses in private networks: the order families are tried in,
// addresses that drop packets or refuse, every address failing, lists at their capacity,
// and the TCP socket's connect over such a list with and without verified TLS.
#include "net/address_connect.h"
#include "net/tcp_socket.h"
#include "net/tls_client.h"

#include "tests/net/local_peers.h"
#include "tests/net/private_network.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

// Tests the address connect race and the TCP socket's connect over an address list, running inside
// a private network namespace where firewall rules make chosen addresses drop packets.
// ConnectOrder checks the pure ordering: attempts alternate between families, starting with the
// family of the first address. The AddressConnect fixture checks that no descriptor leaks across a
// test, and drop() turns an address into a silent, dead node. The connect tests time each attempt
// against lower and upper bounds: a dropped address holds the race for about 250 ms before the
// next one starts, while a refusal moves on at once. SocketConnectAny adds a test CA and checks
// that a verified TLS handshake must fit inside the connect's own time limit. This runs at static
// start-up, so a write to a closed peer returns an error and does not kill the test process; SetUp
// asserts that it took effect.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

long elapsed_ms(std::chrono::steady_clock::time_point since) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - since)
                    .count());
}

// n (at most 250) addresses that nothing listens on: 127.0.1.2, 127.0.1.3, ...
std::vector<std::string> refusing(int n) {
    // 127.0.1.x lies in the loopback range, where a connection to a port with no listener is
    // refused at once.
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i)
        texts.push_back("127.0.1." + std::to_string(i + 2));
    return texts;
}

TEST(ConnectOrder, FamiliesAlternateFromTheFirstAddressFamily) {
    struct row {
        std::vector<std::string> addresses;
        int capacity;
        std::vector<int> order;
    };
    const row rows[] = {
        {{"::1", "::2", "127.0.0.1", "127.0.0.2"}, 64, {0, 2, 1, 3}},
        {{"127.0.0.1", "127.0.0.2", "::1", "::2"}, 64, {0, 2, 1, 3}},
        {{"127.0.0.1", "::1", "::2", "::3"}, 64, {0, 1, 2, 3}},
        {{"::1", "::2", "::3", "127.0.0.1"}, 64, {0, 3, 1, 2}},
        {{"::1", "127.0.0.1", "127.0.0.2", "::2", "127.0.0.3"}, 64, {0, 1, 3, 2, 4}},
        {{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, 64, {0, 1, 2}},
        {{"::1", "::2", "127.0.0.1", "127.0.0.2"}, 2, {0, 2}},
        {{}, 64, {}},
    };
    for (const row &r : rows) {
        qorl_address_list list = literal_list(r.addresses);
        ASSERT_EQ(list.count, int(r.addresses.size()));
        int order[address_list_capacity];
        int n = qorl_connect_order(list, order, r.capacity);
        EXPECT_EQ(std::vector<int>(order, order + n), r.order)
            << "first: " << (r.addresses.empty() ? "" : r.addresses[0]);
    }
    // A full list of one family keeps list order right up to the last slot.
    qorl_address_list full = literal_list(refusing(address_list_capacity));
    ASSERT_EQ(full.count, address_list_capacity);
    int order[address_list_capacity];
    EXPECT_EQ(qorl_connect_order(full, order, address_list_capacity), address_list_capacity);
    EXPECT_EQ(order[address_list_capacity - 1], address_list_capacity - 1);
}

class AddressConnect : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sigpipe_ignored);
        ASSERT_TRUE(net.ok()) << net.error();
        // The descriptor count is taken after the network is up, so TearDown only catches
        // descriptors a test left open.
        descriptors_ = count_open_descriptors();
    }
    void TearDown() override { EXPECT_EQ(count_open_descriptors(), descriptors_); }

    // Packets to address (either family) go nowhere: a node that is down.
    void drop(const std::string &address) {
        const bool v6 = address.find(':') != std::string::npos;
        // An OUTPUT DROP rule means a connect gets no answer at all, so it waits rather than
        // failing.
        ASSERT_TRUE(net.run({v6 ? "/usr/sbin/ip6tables" : "/usr/sbin/iptables", "-A", "OUTPUT",
                             "-d", address, "-p", "tcp", "-j", "DROP"}))
            << net.error();
    }

    private_network net;

  private:
    int descriptors_ = 0;
};

TEST_F(AddressConnect, FirstConnectionMadeWins) {
    int v4_port = 0;
    int v4 = listen_on("127.0.0.1", 0, &v4_port);
    ASSERT_GE(v4, 0);
    // The same port on ::1 too, so that one port number serves both families.
    int v6 = listen_on("::1", v4_port);
    ASSERT_GE(v6, 0);
    drop("127.0.0.9");
    drop("fd00::9");
    // Gives fd00::9 a local route, so a connect to it is sent and swallowed by the DROP rule
    // instead of failing at once for want of a route.
    ASSERT_TRUE(
        net.run({"/usr/sbin/ip", "-6", "route", "add", "local", "fd00::9/128", "dev", "lo"}))
        << net.error();

    struct row {
        const char *name;
        std::vector<std::string> addresses;
        int winner;
        long at_least_ms; // from the start of the connect
        long below_ms;
    };
    // at_least_ms follows from the stagger: each dropped address ahead of the winner adds about
    // 250 ms, so two dropped addresses give a lower bound of 490.
    const row rows[] = {
        {"IPv6 only", {"::1"}, 0, 0, 1000},
        {"first drops packets", {"127.0.0.9", "127.0.0.1"}, 1, 240, 1500},
        {"first two drop packets", {"127.0.0.9", "fd00::9", "::1"}, 2, 490, 1800},
        // ::1 is tried second, not fourth: the families alternate.
        {"IPv6 drops, IPv4 answers", {"fd00::9", "fd00::9", "fd00::9", "127.0.0.1"}, 3, 240, 700},
        // Each refusal starts the next address at once, not after the delay.
        {"ten refuse first",
         [] {
             std::vector<std::string> a = refusing(10);
             a.push_back("127.0.0.1");
             return a;
         }(),
         10, 0, 1000},
        {"a full list, the last answers",
         [] {
             std::vector<std::string> a = refusing(address_list_capacity - 1);
             a.push_back("127.0.0.1");
             return a;
         }(),
         address_list_capacity - 1, 0, 2000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qorl_address_list list = literal_list(r.addresses);
        ASSERT_EQ(list.count, int(r.addresses.size()));
        qorl_race_outcome outcome;
        auto start = std::chrono::steady_clock::now();
        // The 5000 ms limit sits far above every row's upper bound, so success must come from the
        // race and not from waiting out the limit.
        ASSERT_EQ(qorl_connect_first(list, v4_port, 5000, &outcome), race_connected);
        long took = elapsed_ms(start);
        EXPECT_GE(took, r.at_least_ms);
        EXPECT_LT(took, r.below_ms) << "well under one connect limit";
        EXPECT_EQ(outcome.winner, r.winner);
        // The winner's family decides which listener should have accepted the connection.
        const bool v6_won = r.addresses[size_t(r.winner)].find(':') != std::string::npos;
        int server = accept_within(v6_won ? v6 : v4, 2000);
        ASSERT_GE(server, 0) << "the winner's listener saw the connection";
        // The winner is non-blocking, and its bytes reach the server.
        EXPECT_NE(fcntl(outcome.descriptor, F_GETFL) & O_NONBLOCK, 0);
        ASSERT_EQ(write(outcome.descriptor, "hi", 2), 2);
        char got[2] = {};
        pollfd p{server, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1);
        EXPECT_EQ(read(server, got, 2), 2);
        EXPECT_EQ(std::string(got, 2), "hi");
        close(outcome.descriptor);
        close(server);
    }
    close(v4);
    close(v6);
}

// Two addresses that drop packets, for the rows where the race has to run out of time.
TEST_F(AddressConnect, EveryAddressFailingOrTimeRunningOut) {
    drop("127.0.0.9");
    drop("127.0.0.10");
    struct row {
        const char *name;
        std::vector<std::string> addresses;
        int timeout_ms;
        int result;
        int last_error;
        int attempts;
        long at_least_ms;
        long below_ms;
    };
    // With every address refusing, the race ends as soon as the last refusal comes in. If any
    // address is still silent, the race waits until the limit. A zero limit makes no attempt, and
    // an empty list fails with bad_argument.
    const row rows[] = {
        {"all refuse",
         {"127.0.0.2", "::1", "127.0.0.3"},
         5000,
         race_all_failed,
         net_error_refused,
         3,
         0,
         1000},
        {"a full list, all refuse", refusing(address_list_capacity), 5000, race_all_failed,
         net_error_refused, address_list_capacity, 0, 2000},
        {"all drop",
         {"127.0.0.9", "127.0.0.10"},
         600,
         race_timed_out,
         net_error_timeout,
         2,
         600,
         1100},
        {"drops, then refuses: waits for the first",
         {"127.0.0.9", "127.0.0.2"},
         600,
         race_timed_out,
         net_error_timeout,
         2,
         600,
         1100},
        {"no time at all", {"127.0.0.9"}, 0, race_timed_out, net_error_timeout, 0, 0, 500},
        {"empty list", {}, 5000, race_all_failed, net_error_bad_argument, 0, 0, 100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qorl_address_list list = literal_list(r.addresses);
        qorl_race_outcome outcome;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(qorl_connect_first(list, 443, r.timeout_ms, &outcome), r.result);
        long took = elapsed_ms(start);
        EXPECT_GE(took, r.at_least_ms);
        EXPECT_LT(took, r.below_ms);
        // Failure leaves no descriptor and no winner behind, which the descriptor count in
        // TearDown also checks.
        EXPECT_EQ(outcome.descriptor, -1);
        EXPECT_EQ(outcome.winner, -1);
        EXPECT_EQ(outcome.last_error, r.last_error);
        EXPECT_EQ(outcome.attempts, r.attempts);
    }
    qorl_address_list one = literal_list({"127.0.0.1"});
    qorl_race_outcome outcome;
    // Port 0 and any value outside 1 to 65535 fail without a connection.
    for (int port : {0, -1, 65536})
        EXPECT_EQ(qorl_connect_first(one, port, 1000, &outcome), race_all_failed) << port;
}

// The socket's connect over a list: plain, and with verified TLS whose handshake shares the
// connect's time limit with the racing.
class SocketConnectAny : public AddressConnect {
  protected:
    static void SetUpTestSuite() {
        // The CA, both certificates and the scratch folder live for the whole suite;
        // TearDownTestSuite deletes them.
        dir = new scratch_dir("connect-any");
        test_ca ca(*dir / "ca", "duskmere-test-root");
        ASSERT_TRUE(ca.ok()) << ca.error();
        good = new server_certificate(ca.issue({"good", "good", "DNS:good.test", 30}));
        other = new server_certificate(ca.issue({"other", "other", "DNS:other.test", 30}));
        ASSERT_TRUE(good->ok && other->ok) << ca.error();
        // The TLS client is pointed at the test CA through the usual OpenSSL certificate variables
        // before it starts up.
        setenv("SSL_CERT_FILE", ca.certificate().c_str(), 1);
        setenv("SSL_CERT_DIR", dir->path().c_str(), 1);
        ASSERT_EQ(qorl_tls_client_startup(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        delete good;
        delete other;
        delete dir;
    }
    static scratch_dir *dir;
    static server_certificate *good, *other;
    // Holds the log the code wrote during each test, printed when a TLS refusal does not match.
    log_capture log;
};

scratch_dir *SocketConnectAny::dir = nullptr;
server_certificate *SocketConnectAny::good = nullptr;
server_certificate *SocketConnectAny::other = nullptr;

TEST_F(SocketConnectAny, PlainConnectThroughTheSecondAddress) {
    int port = 0;
    int v6 = listen_on("::1", 0, &port);
    ASSERT_GE(v6, 0);
    drop("127.0.0.9");
    qorl_address_list list = literal_list({"127.0.0.9", "::1"});
    qorl_tcp_socket s;
    ASSERT_EQ(s.connect_any(list, port, 5000), 1) << s.last_error;
    EXPECT_EQ(s.state, tcp_state_connected);
    EXPECT_EQ(s.connected_index, 1);
    // peer_address is an IPv4 address structure, so an IPv6 winner leaves its family at 0.
    EXPECT_EQ(s.peer_address.sin_family, 0) << "no IPv4 peer to show";
    int server = accept_within(v6, 2000);
    ASSERT_GE(server, 0);
    EXPECT_EQ(s.write_with_timeout("ping", 4, 2000), 4);
    char got[4] = {};
    pollfd p{server, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(read(server, got, 4), 4);
    EXPECT_EQ(std::string(got, 4), "ping");
    ASSERT_EQ(write(server, "pong", 4), 4);
    EXPECT_EQ(s.read_with_timeout(got, 4, 2000), 4);
    EXPECT_EQ(std::string(got, 4), "pong");
    // A second connect on a connected socket changes nothing.
    EXPECT_EQ(s.connect_any(list, port, 1000), -1);
    EXPECT_EQ(s.last_error, net_error_is_connected);
    EXPECT_EQ(s.state, tcp_state_connected);
    s.close_connection();
    close(server);

    // An IPv4 winner shows in peer_address as connect_with_timeout's does.
    int v4_port = 0;
    int v4 = listen_on("127.0.0.1", 0, &v4_port);
    ASSERT_EQ(s.connect_any(literal_list({"127.0.0.2", "127.0.0.1"}), v4_port, 5000), 1);
    EXPECT_EQ(s.connected_index, 1);
    EXPECT_EQ(s.peer_address.sin_family, AF_INET);
    EXPECT_EQ(ntohs(s.peer_address.sin_port), v4_port);
    EXPECT_EQ(ntohl(s.peer_address.sin_addr.s_addr), 0x7f000001u);
    s.close_connection();

    // Every address failing leaves the socket closed with the reason.
    EXPECT_EQ(s.connect_any(literal_list({"127.0.0.2", "127.0.0.3"}), v4_port, 5000), -1);
    EXPECT_EQ(s.last_error, net_error_refused);
    EXPECT_EQ(s.connected_index, -1);
    expect_closed(s);
    auto start = std::chrono::steady_clock::now();
    // A lone dropped address waits out the whole 400 ms, then leaves the socket closed with a
    // timeout.
    EXPECT_EQ(s.connect_any(literal_list({"127.0.0.9"}), v4_port, 400), -1);
    EXPECT_GE(elapsed_ms(start), 400);
    EXPECT_LT(elapsed_ms(start), 900);
    EXPECT_EQ(s.last_error, net_error_timeout);
    expect_closed(s);
    close(v4);
    close(v6);
}

TEST_F(SocketConnectAny, VerifiedTlsOnTheWinner) {
    drop("127.0.0.9");
    struct row {
        const char *name;
        const server_certificate *certificate; // null: a peer that accepts and stays silent
        int timeout_ms;
        int result;
        int last_error;
        int refusal;
    };
    const row rows[] = {
        {"certificate for the name", good, 5000, 1, 0, tls_refusal_none},
        {"certificate for another name", other, 5000, -1, net_error_connection_reset,
         tls_refusal_wrong_name},
        // 250 ms go to the dropped address; what is left bounds the handshake.
        {"silent peer", nullptr, 700, -1, net_error_timeout, tls_refusal_timed_out},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int port = 0;
        int silent = -1;
        std::unique_ptr<background_process> server;
        if (r.certificate == nullptr) {
            // The kernel completes the TCP connect to a listening socket that never accepts, so
            // the connect succeeds but no TLS reply ever comes.
            silent = listen_on("::1", 0, &port);
            ASSERT_GE(silent, 0);
        } else {
            // Binding to port 0 picks a free port; the socket is closed so s_server can bind that
            // port itself.
            int probe = listen_on("::1", 0, &port);
            close(probe);
            server = std::make_unique<background_process>(
                std::vector<std::string>{"/usr/bin/openssl", "s_server", "-accept",
                                         "[::1]:" + std::to_string(port), "-cert",
                                         r.certificate->certificate, "-key", r.certificate->key,
                                         "-rev", "-quiet"},
                std::vector<std::string>{}, *dir / "s_server.log");
            qorl_address_list v6 = literal_list({"::1"});
            qorl_race_outcome probe_outcome;
            // s_server starts in the background, so retry short connects until it accepts, closing
            // each probe, for up to 10 s.
            ASSERT_TRUE(wait_until(
                [&] {
                    if (qorl_connect_first(v6, port, 200, &probe_outcome) != race_connected)
                        return false;
                    close(probe_outcome.descriptor);
                    return true;
                },
                10000))
                << read_file(*dir / "s_server.log");
        }
        qorl_tcp_socket s;
        ASSERT_EQ(s.enable_verified_tls("good.test"), 1);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(s.connect_any(literal_list({"127.0.0.9", "::1"}), port, r.timeout_ms), r.result);
        // The 400 ms margin allows for scheduling; the race plus the handshake must not go over
        // the limit given.
        EXPECT_LT(elapsed_ms(start), r.timeout_ms + 400) << "the time given, not more";
        EXPECT_EQ(s.tls_refusal, r.refusal) << log.text();
        if (r.result == 1) {
            EXPECT_EQ(s.connected_index, 1);
            EXPECT_EQ(s.write_with_timeout("abc\n", 4, 2000), 4);
            char got[4] = {};
            EXPECT_EQ(s.read_with_timeout(got, 4, 3000), 4);
            EXPECT_EQ(std::string(got, 4), "cba\n");
            s.close_connection();
        } else {
            EXPECT_EQ(s.last_error, r.last_error);
            expect_closed(s);
        }
        if (silent >= 0)
            close(silent);
    }
}

} // namespace
