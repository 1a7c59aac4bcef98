// TCP socket with SSL against a real openssl s_server and against peers that break the
// handshake: data both ways, clean closes, and failures that leave nothing open.
#include "net/ssl_context.h"
#include "net/tcp_socket.h"

#include "tests/net/local_peers.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

// Runs qorl_tcp_socket with SSL against one openssl s_server shared by the suite, and against
// scripted peers that break the handshake. SetUpTestSuite makes a self-signed certificate, starts
// the server, and probes its port until a plain TCP connect succeeds. Each test counts open
// descriptors in SetUp and again in TearDown, so any path that leaves one open fails. SIGPIPE is
// ignored once at load, so a write to a closed peer returns an error instead of ending the
// process.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// One self-signed certificate and one s_server in reverse-echo mode for the whole suite:
// each line sent comes back reversed, and the line "CLOSE" makes it close the connection.
class SslSocket : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new scratch_dir("ssl-server");
        process_result made = run_process(
            {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             *dir / "key.pem", "-out", *dir / "cert.pem", "-days", "2", "-subj", "/CN=localhost"});
        ASSERT_EQ(made.exit_code, 0) << made.output;
        port = unused_port();
        // The scratch directory and the server are static raw pointers so they live across all
        // tests; TearDownTestSuite deletes the server before the directory that holds its
        // certificate and log.
        server = new background_process(
            {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
             "-cert", *dir / "cert.pem", "-key", *dir / "key.pem", "-rev", "-quiet"},
            {}, *dir / "server.log");
        // The probe connects without SSL, so a result of 1 only shows the port accepts, which is
        // enough before any handshake; each probe is closed at once so no descriptor outlives
        // set-up, and the wait gives up after 10000 ms.
        bool up = wait_until(
            [] {
                qorl_tcp_socket probe;
                sockaddr_in address = loopback_address();
                int result = probe.connect_with_timeout(&address, port, 200);
                probe.close_connection();
                return result == 1;
            },
            10000);
        ASSERT_TRUE(up) << read_file(*dir / "server.log");
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
        delete dir;
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(sigpipe_ignored);
        // qorl_ssl_startup runs before the descriptor count is taken, so anything it opens on
        // first use is part of the baseline and not counted as a leak.
        ASSERT_EQ(qorl_ssl_startup(), 1);
        descriptors_ = count_open_descriptors();
    }
    void TearDown() override { EXPECT_EQ(count_open_descriptors(), descriptors_); }

    // Reads until want bytes arrived; every read must deliver something.
    static std::string read_exactly(qorl_tcp_socket &s, size_t want, int chunk) {
        std::string got;
        char buffer[256];
        while (got.size() < want) {
            // chunk caps each read below the 256-byte buffer; a result of 0, a timeout, or -1 ends
            // the loop with a failure that shows what had arrived.
            int n = s.read_with_timeout(buffer, chunk, 3000);
            if (n <= 0) {
                ADD_FAILURE() << "read gave " << n << " after '" << got << "'";
                break;
            }
            got.append(buffer, size_t(n));
        }
        return got;
    }

    static scratch_dir *dir;
    static background_process *server;
    static int port;

    log_capture log;
    sockaddr_in peer = loopback_address();

  private:
    int descriptors_ = 0;
};

scratch_dir *SslSocket::dir = nullptr;
background_process *SslSocket::server = nullptr;
int SslSocket::port = 0;

TEST_F(SslSocket, HandshakeDataBothWaysAndCleanClose) {
    qorl_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    ASSERT_EQ(s.connect_with_timeout(&peer, port, 5000), 1) << log.text();
    EXPECT_EQ(s.state, tcp_state_connected);
    ASSERT_NE(s.ssl, nullptr);
    // A second enable_ssl on a connected socket returns 0 and leaves the session in place.
    EXPECT_EQ(s.enable_ssl(), 0);

    std::string line = "hello over tls\n";
    EXPECT_EQ(s.write_with_timeout(line.data(), int(line.size()), 3000), int(line.size()));
    // Small reads: the rest of a decrypted record is served without the descriptor
    // becoming readable again.
    EXPECT_EQ(read_exactly(s, line.size(), 3), "slt revo olleh\n");

    // CLOSE makes the server drop the connection; up to 50 reads of 100 ms each wait for the read
    // that returns -1, and read_error 0 marks that end as clean rather than a reset.
    EXPECT_EQ(s.write_with_timeout("CLOSE\n", 6, 3000), 6);
    char buffer[256];
    int result = 0;
    for (int i = 0; i < 50 && result >= 0; ++i)
        result = s.read_with_timeout(buffer, sizeof buffer, 100);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(s.read_error, 0) << "the server's close is clean";
    expect_closed(s);

    // The same socket connects again, this time by polling, and we close it ourselves.
    ASSERT_GE(s.start_nonblocking_connect(&peer, port), 0);
    // update_state drives the TCP connect and then the SSL handshake; the wait ends once neither
    // is in progress, and the assert after it tells success from failure.
    EXPECT_TRUE(wait_until(
        [&] {
            return s.update_state() != tcp_state_connecting &&
                   s.update_state() != tcp_state_ssl_handshake;
        },
        5000));
    ASSERT_EQ(s.state, tcp_state_connected) << log.text();
    EXPECT_EQ(s.write_with_timeout("abc\n", 4, 3000), 4);
    EXPECT_EQ(read_exactly(s, 4, 200), "cba\n");
    s.close_connection();
    expect_closed(s);
    // disable_ssl succeeds here only because close_connection left the socket unconnected, and it
    // clears s.ssl.
    EXPECT_EQ(s.disable_ssl(), 1);
    EXPECT_EQ(s.ssl, nullptr);
}

TEST_F(SslSocket, BrokenHandshakesLeaveNothingOpen) {
    struct row {
        const char *name;
        int (*script)(int fd);
        int timeout_ms;
        int error;
    };
    // Each row runs its script on the descriptor a scripted_peer accepts; timeout_ms bounds
    // connect_with_timeout and error is the last_error expected. The four peers that answer or
    // close expect -21, while the silent peer, given only 300 ms, expects -41.
    const row rows[] = {
        {"plain HTTP peer",
         [](int fd) {
             const char reply[] = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
             if (write(fd, reply, sizeof reply - 1) > 0)
                 drain_until_closed(fd, 3000);
             return 0;
         },
         3000, -21},
        {"garbage after the client hello",
         [](int fd) {
             char hello[512];
             // The client hello is read first, so the junk arrives where the client waits for the
             // server's reply.
             if (read(fd, hello, sizeof hello) <= 0)
                 return 0;
             std::string junk(300, '\x16');
             if (write(fd, junk.data(), junk.size()) > 0)
                 drain_until_closed(fd, 3000);
             return 0;
         },
         3000, -21},
        {"close mid-handshake",
         [](int fd) {
             char hello[512];
             return int(read(fd, hello, sizeof hello));
         },
         3000, -21},
        {"reset mid-handshake",
         [](int fd) {
             char hello[512];
             if (read(fd, hello, sizeof hello) > 0)
                 reset_and_close(fd);
             return -1;
         },
         3000, -21},
        {"silent peer", [](int fd) { return drain_until_closed(fd, 3000); }, 300, -41},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        scripted_peer peer_side(r.script);
        qorl_tcp_socket s;
        ASSERT_EQ(s.enable_ssl(), 1);
        // The connect must give up within its timeout plus one second of slack, so a broken
        // handshake cannot hang the client.
        const int64_t before = monotonic_ms();
        EXPECT_EQ(s.connect_with_timeout(&peer, peer_side.port(), r.timeout_ms), -1);
        const int64_t took = monotonic_ms() - before;
        EXPECT_LT(took, r.timeout_ms + 1000);
        EXPECT_EQ(s.last_error, r.error) << log.text();
        expect_closed(s);
        char buffer[8];
        // After the failure the socket reads like a never-connected one: -1 with read_error -44.
        EXPECT_EQ(s.nonblocking_read(buffer, 8), -1);
        EXPECT_EQ(s.read_error, -44);
    }
}

} // namespace
