// Verified TLS client against real servers (nginx, openssl s_server) with certificates of a
// throw-away CA: what is accepted, what is refused and why, and that a refused peer gets
// no application bytes.
#include "net/tcp_socket.h"
#include "net/tls_client.h"

#include "tests/net/local_peers.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <openssl/x509_vfy.h>

#include <csignal>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <unistd.h>

namespace {

// Drives qorl_tcp_socket in verified TLS mode against nginx, openssl s_server and scripted peers,
// using certificates made once per suite. Set-up builds a trusted CA and a second one, issues a
// certificate per case, and makes the trusted root the only one trusted before
// qorl_tls_client_startup runs. Each test names the host to verify with enable_verified_tls. It
// then checks either a full request and response, or a failed connect with a tls_refusal code, a
// closed socket, and a server that saw no request.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// This is the body nginx serves as hello.txt; accepted cases look for it right after the end of
// the response header.
const char served_text[] = "hello over verified tls\n";

// Everything the server side needs, made once: two CAs (only the first trusted, through
// SSL_CERT_FILE) and a certificate for each kind of case.
struct certificates {
    // Each certificate's chain file is what the server sends; for untrusted_with_root and
    // oversized_chain that file is rewritten after issue, and ok turns false if either step
    // failed.
    server_certificate good, via_intermediate, expired, other_name, self_signed, untrusted,
        untrusted_with_root, cn_only, wildcard, partial_wildcard, short_wildcard, ip_address,
        ip_as_name, ipv6_address, nul_in_name, nul_in_cn, deep_chain, oversized_chain;
};

class VerifiedTls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new scratch_dir("tls-client");
        made = new certificates;
        test_ca trusted(*dir / "trusted", "duskmere-test-root");
        test_ca other(*dir / "other", "somebody-else-root");
        ASSERT_TRUE(trusted.ok()) << trusted.error();
        ASSERT_TRUE(other.ok()) << other.error();
        certificates &c = *made;
        // The common name comes from the label, so no leaf matches good.test through its common
        // name unless a case sets it explicitly; days defaults to 30, and -1 gives the expired
        // certificate.
        auto leaf = [](const std::string &label, const std::string &alt_names, int days = 30) {
            return certificate_request{label, "duskmere-" + label, alt_names, days};
        };
        c.good = trusted.issue(leaf("good", "DNS:good.test"));
        test_ca middle = trusted.intermediate("middle");
        c.via_intermediate = middle.issue(leaf("via-intermediate", "DNS:good.test"));
        c.expired = trusted.issue(leaf("expired", "DNS:good.test", -1));
        c.other_name = trusted.issue(leaf("other-name", "DNS:other.test"));
        c.self_signed = trusted.self_signed(leaf("self-signed", "DNS:good.test"));
        c.untrusted = other.issue(leaf("untrusted", "DNS:good.test"));
        c.untrusted_with_root = other.issue(leaf("untrusted-with-root", "DNS:good.test"));
        // The other root is appended after the leaf, so the peer sends the root itself, and that
        // row expects the root to remain untrusted anyway.
        c.untrusted_with_root.ok =
            c.untrusted_with_root.ok &&
            write_file(c.untrusted_with_root.chain, read_file(c.untrusted_with_root.certificate) +
                                                        read_file(other.certificate()));
        c.cn_only = trusted.issue({"cn-only", "good.test", "", 30});
        c.wildcard = trusted.issue(leaf("wildcard", "DNS:*.wild.test"));
        c.partial_wildcard = trusted.issue(leaf("partial-wildcard", "DNS:f*.part.test"));
        c.short_wildcard = trusted.issue(leaf("short-wildcard", "DNS:*.test"));
        c.ip_address = trusted.issue(leaf("ip-address", "IP:127.0.0.1"));
        c.ip_as_name = trusted.issue(leaf("ip-as-name", "DNS:127.0.0.1"));
        c.ipv6_address = trusted.issue(leaf("ipv6-address", "IP:::1"));
        // A NUL the openssl command cannot write goes in afterwards, in place of a '~'.
        const std::string marked = "good.test~.evil.test";
        std::string with_nul = marked;
        // Index 9 is the '~' in marked, so with_nul reads good.test, then a NUL, then .evil.test;
        // reissue_replacing puts that into the SAN here and into the common name for nul_in_cn.
        with_nul[9] = '\0';
        c.nul_in_name = trusted.issue(leaf("nul-in-name", "DNS:" + marked));
        trusted.reissue_replacing(c.nul_in_name, marked, with_nul);
        c.nul_in_cn = trusted.issue({"nul-in-cn", marked, "", 30});
        trusted.reissue_replacing(c.nul_in_cn, marked, with_nul);
        // Ten CAs deep, past the verifier's limit.
        test_ca deepest = trusted.intermediate("deep-1");
        // deep-1 plus levels 2 to 10 make ten intermediates between the trusted root and the leaf.
        for (int level = 2; level <= 10; ++level)
            deepest = deepest.intermediate("deep-" + std::to_string(level));
        ASSERT_TRUE(deepest.ok()) << deepest.error();
        c.deep_chain = deepest.issue(leaf("deep-chain", "DNS:good.test"));
        // Well over the largest chain taken: the one intermediate, sent again and again.
        c.oversized_chain = middle.issue(leaf("oversized-chain", "DNS:good.test"));
        std::string padded = read_file(c.oversized_chain.certificate);
        // The chain file is the leaf followed by 300 copies of the intermediate's PEM.
        for (int i = 0; i < 300; ++i)
            padded += read_file(middle.certificate());
        c.oversized_chain.ok = c.oversized_chain.ok && write_file(c.oversized_chain.chain, padded);
        // tls_max_chain_bytes counts raw bytes, but base64 PEM takes 4 characters per 3 bytes, so
        // the text must exceed the limit times 4/3 for the chain sent to be over it.
        ASSERT_GT(padded.size(), size_t(tls_max_chain_bytes) * 4 / 3); // PEM is base64
        // All CA errors are joined into one string, so the assertion fails if any single CA
        // reported one.
        ASSERT_EQ(trusted.error() + other.error() + middle.error() + deepest.error(), "");

        std::string no_certs = *dir / "no-certs";
        mkdir(no_certs.c_str(), 0755);
        // The variables are set before qorl_tls_client_startup so its trust store holds the
        // trusted root alone; the empty directory keeps any system certificate directory out.
        setenv("SSL_CERT_FILE", trusted.certificate().c_str(), 1);
        setenv("SSL_CERT_DIR", no_certs.c_str(), 1);
        ASSERT_EQ(qorl_tls_client_startup(), 1);

        www = new std::string(*dir / "www");
        mkdir(www->c_str(), 0755);
        ASSERT_TRUE(write_file(*www + "/hello.txt", served_text));
    }
    static void TearDownTestSuite() {
        // The variables are unset before the directory they point into is deleted.
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        delete www;
        www = nullptr;
        delete made;
        made = nullptr;
        delete dir;
        dir = nullptr;
    }

    void SetUp() override {
        ASSERT_TRUE(sigpipe_ignored);
        descriptors_ = count_open_descriptors();
    }
    void TearDown() override { EXPECT_EQ(count_open_descriptors(), descriptors_); }

    // nginx serving the web root over TLS with certificate, plus more ssl_ lines.
    static std::unique_ptr<nginx_server> serve(const server_certificate &certificate,
                                               const std::string &tls_lines = "") {
        // The certificate's chain and key paths become ssl_certificate and ssl_certificate_key
        // directives, followed by tls_lines, which rows use for ssl_protocols and ssl_ciphers;
        // each server takes a fresh unused port.
        return std::make_unique<nginx_server>(*www, unused_port(),
                                              "ssl_certificate " + certificate.chain +
                                                  "; ssl_certificate_key " + certificate.key +
                                                  ";\n" + tls_lines,
                                              "ssl");
    }

    static int write_all(qorl_tcp_socket &s, const std::string &data) {
        size_t sent = 0;
        // write_with_timeout may take only part of the data, so this loops; it returns 1 once
        // everything is sent, otherwise the 0 or -1 of the failing call, and callers assert 1.
        while (sent < data.size()) {
            int put = s.write_with_timeout(data.data() + sent, int(data.size() - sent), 3000);
            if (put <= 0)
                return put;
            sent += size_t(put);
        }
        return 1;
    }
    // Reads until the peer closes (or 5 s without a byte): what came, and how it ended.
    static std::string read_to_close(qorl_tcp_socket &s, int chunk, int *last_result) {
        std::string got;
        std::vector<char> buffer(static_cast<size_t>(chunk));
        for (;;) {
            // Each read waits up to 5000 ms; the first 0 (a timeout) or -1 (a close) ends the loop
            // and is handed back through last_result.
            int n = s.read_with_timeout(buffer.data(), chunk, 5000);
            if (n <= 0) {
                *last_result = n;
                return got;
            }
            got.append(buffer.data(), size_t(n));
        }
    }

    static scratch_dir *dir;
    static certificates *made;
    static std::string *www;

    log_capture log;
    sockaddr_in peer = loopback_address();

  private:
    int descriptors_ = 0;
};

scratch_dir *VerifiedTls::dir = nullptr;
certificates *VerifiedTls::made = nullptr;
std::string *VerifiedTls::www = nullptr;

TEST_F(VerifiedTls, NginxPeersAcceptedOrRefusedWithTheirReason) {
    const certificates &c = *made;
    // SECLEVEL=0 lets this nginx still offer TLS 1.0 or 1.1, which the client must refuse with
    // tls_refusal_handshake_failed.
    const std::string tls1_only = "ssl_protocols TLSv1; ssl_ciphers DEFAULT:@SECLEVEL=0;";
    const std::string tls1_1_only = "ssl_protocols TLSv1.1; ssl_ciphers DEFAULT:@SECLEVEL=0;";
    struct row {
        const char *name;
        const server_certificate &certificate;
        const char *host; // what the client verifies
        std::string tls_lines;
        int refusal;
    };
    // The first eight rows are accepted. Every other row expects one refusal code: wrong_name
    // covers each name and address mismatch, and handshake_failed covers the old protocols and the
    // oversized chain.
    const row rows[] = {
        {"valid certificate", c.good, "good.test", "", tls_refusal_none},
        {"TLS 1.2 only", c.good, "good.test", "ssl_protocols TLSv1.2;", tls_refusal_none},
        {"TLS 1.3 only", c.good, "good.test", "ssl_protocols TLSv1.3;", tls_refusal_none},
        {"name in other letter case", c.good, "GOOD.Test", "", tls_refusal_none},
        {"through an intermediate", c.via_intermediate, "good.test", "", tls_refusal_none},
        {"wildcard for one label", c.wildcard, "a.wild.test", "", tls_refusal_none},
        {"IP address host, IP address SAN", c.ip_address, "127.0.0.1", "", tls_refusal_none},
        {"IPv6 address host, IPv6 SAN", c.ipv6_address, "::1", "", tls_refusal_none},
        {"certificate for another name", c.other_name, "good.test", "", tls_refusal_wrong_name},
        {"expired", c.expired, "good.test", "", tls_refusal_expired},
        {"self-signed", c.self_signed, "good.test", "", tls_refusal_self_signed},
        {"untrusted issuer", c.untrusted, "good.test", "", tls_refusal_untrusted_issuer},
        {"untrusted root sent along", c.untrusted_with_root, "good.test", "",
         tls_refusal_untrusted_issuer},
        {"TLS 1.0 only", c.good, "good.test", tls1_only, tls_refusal_handshake_failed},
        {"TLS 1.1 only", c.good, "good.test", tls1_1_only, tls_refusal_handshake_failed},
        {"wildcard over two labels", c.wildcard, "a.b.wild.test", "", tls_refusal_wrong_name},
        {"wildcard for no label", c.wildcard, "wild.test", "", tls_refusal_wrong_name},
        {"wildcard inside a label", c.partial_wildcard, "foo.part.test", "",
         tls_refusal_wrong_name},
        {"wildcard for a top-level domain", c.short_wildcard, "good.test", "",
         tls_refusal_wrong_name},
        {"name only in the common name", c.cn_only, "good.test", "", tls_refusal_wrong_name},
        {"NUL inside the SAN", c.nul_in_name, "good.test", "", tls_refusal_wrong_name},
        {"NUL inside the common name", c.nul_in_cn, "good.test", "", tls_refusal_wrong_name},
        {"IP address host, other address", c.ip_address, "127.0.0.2", "", tls_refusal_wrong_name},
        {"IP address host, address as DNS name", c.ip_as_name, "127.0.0.1", "",
         tls_refusal_wrong_name},
        {"name host, IP address SAN", c.ip_address, "localhost", "", tls_refusal_wrong_name},
        {"chain deeper than the limit", c.deep_chain, "good.test", "", tls_refusal_chain_too_long},
        {"oversized chain", c.oversized_chain, "good.test", "", tls_refusal_handshake_failed},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // ok is false if issuing or rewriting the certificate failed, so such a row stops the test
        // instead of reporting a misleading refusal.
        ASSERT_TRUE(r.certificate.ok);
        auto server = serve(r.certificate, r.tls_lines);
        ASSERT_TRUE(server->running()) << server->error_log();

        qorl_tcp_socket s;
        ASSERT_EQ(s.enable_verified_tls(r.host), 1);
        int result = s.connect_with_timeout(&peer, server->port(), 5000);
        // Whatever the handshake gave, the request goes out only through a verified session.
        const std::string request = "GET /hello.txt HTTP/1.0\r\nHost: good.test\r\n\r\n";
        if (r.refusal == tls_refusal_none) {
            ASSERT_EQ(result, 1) << log.text();
            EXPECT_EQ(s.tls_refusal, tls_refusal_none);
            ASSERT_EQ(write_all(s, request), 1);
            int end = 0;
            std::string response = read_to_close(s, 16384, &end);
            EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
            EXPECT_NE(response.find(std::string("\r\n\r\n") + served_text), std::string::npos);
            // end -1 with read_error 0 is a clean close; a timeout would have left end at 0.
            EXPECT_EQ(end, -1);
            EXPECT_EQ(s.read_error, 0) << "nginx ends with a closing alert";
            expect_closed(s);
            server->stop();
            // requests() is read after stop and must list exactly the one path fetched.
            EXPECT_EQ(server->requests(), std::vector<std::string>{"/hello.txt"});
        } else {
            // Every refused handshake fails the connect with net_error_connection_reset; the
            // reason is only in tls_refusal, and the texts are compared too so a failure prints
            // both reasons in words.
            EXPECT_EQ(result, -1);
            EXPECT_EQ(s.last_error, net_error_connection_reset);
            EXPECT_EQ(s.tls_refusal, r.refusal) << log.text() << server->error_log();
            EXPECT_STREQ(qorl_tls_refusal_text(s.tls_refusal), qorl_tls_refusal_text(r.refusal));
            expect_closed(s);
            // A write after the refusal must fail as not connected, so no request can follow a
            // refused handshake.
            EXPECT_EQ(s.nonblocking_write(request.data(), int(request.size())), -1);
            EXPECT_EQ(s.last_error, net_error_not_connected);
            server->stop();
            EXPECT_TRUE(server->requests().empty());
            // An empty access log shows the refused server received no HTTP request at all.
            EXPECT_EQ(read_file(server->access_log_path()), "") << "nothing past the handshake";
        }
        s.close_connection();
    }
}

TEST_F(VerifiedTls, PeersThatAreNoTlsServersAreRefusedWithinTheTime) {
    // These junk bytes depend only on position, so they are the same every run.
    std::string junk(400, '\0');
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = char(i * 37 + 11);
    // Each peer takes the client's first bytes unless it stays silent, answers with
    // answer, and then keeps what else comes until the client closes (or closes at once).
    struct row {
        const char *name;
        bool silent;
        std::string answer;
        bool close_at_once;
        int timeout_ms;
        int error;
        int refusal;
    };
    // Only the silent peer ends by timeout, with net_error_timeout and tls_refusal_timed_out after
    // its 400 ms; each peer that answers or closes gives net_error_connection_reset with
    // handshake_failed.
    const row rows[] = {
        {"accepts and never answers", true, "", false, 400, net_error_timeout,
         tls_refusal_timed_out},
        {"garbage instead of a TLS record", false, junk, false, 3000, net_error_connection_reset,
         tls_refusal_handshake_failed},
        {"plain HTTP answer", false, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", false,
         3000, net_error_connection_reset, tls_refusal_handshake_failed},
        {"closes at once", false, "", true, 3000, net_error_connection_reset,
         tls_refusal_handshake_failed},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string seen;
        {
            // seen collects every byte the peer reads, including what drain_until_closed takes,
            // and it is checked only after the inner block ends.
            scripted_peer peer_side([&](int fd) {
                if (!r.silent) {
                    char hello[2048];
                    ssize_t got = read(fd, hello, sizeof hello);
                    if (got <= 0)
                        return 0;
                    seen.append(hello, size_t(got));
                    if (!r.answer.empty() &&
                        write(fd, r.answer.data(), r.answer.size()) != ssize_t(r.answer.size()))
                        return 0;
                }
                if (!r.close_at_once)
                    drain_until_closed(fd, 3000, &seen);
                return 0;
            });
            qorl_tcp_socket s;
            ASSERT_EQ(s.enable_verified_tls("good.test"), 1);
            const int64_t start = monotonic_ms();
            EXPECT_EQ(s.connect_with_timeout(&peer, peer_side.port(), r.timeout_ms), -1);
            const int64_t took = monotonic_ms() - start;
            // took must stay under the timeout plus 400 ms; for the silent peer it must also reach
            // the timeout less 20 ms, so the client waited rather than giving up early.
            EXPECT_LT(took, r.timeout_ms + 400) << "the time given, not more";
            if (r.refusal == tls_refusal_timed_out) {
                EXPECT_GE(took, r.timeout_ms - 20);
            }
            EXPECT_EQ(s.last_error, r.error);
            EXPECT_EQ(s.tls_refusal, r.refusal) << log.text();
            expect_closed(s);
            // The marker write must fail, and the check after the block shows it never reached the
            // peer.
            EXPECT_EQ(s.nonblocking_write("marker", 6), -1);
        }
        // The client sent a TLS handshake record and nothing in plain.
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen[0], '\x16');
        EXPECT_EQ(seen.find("marker"), std::string::npos);
        EXPECT_EQ(seen.find("good.test") != std::string::npos, true) << "SNI carries the name";
    }
}

// s_server answers with its second certificate only to a client that names good.test.
TEST_F(VerifiedTls, SniPicksTheCertificateAndBytesGoBothWays) {
    const certificates &c = *made;
    int port = unused_port();
    // other_name is the default certificate and good is served only for the name good.test, so a
    // client that sent no SNI would get the wrong-name certificate and be refused.
    background_process server(
        {"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
         c.other_name.certificate, "-key", c.other_name.key, "-servername", "good.test", "-cert2",
         c.good.certificate, "-key2", c.good.key, "-rev", "-quiet"},
        {}, *dir / "s_server.log");
    // wait_for_local_port gives up after 10000 ms, and then the server log explains why.
    ASSERT_TRUE(wait_for_local_port(port, 10000)) << read_file(*dir / "s_server.log");

    qorl_tcp_socket s;
    ASSERT_EQ(s.enable_verified_tls("good.test"), 1);
    ASSERT_EQ(s.connect_with_timeout(&peer, port, 5000), 1) << log.text();
    // Lines come back reversed; enough of them to need partial writes and many records.
    std::string sent, expected;
    // The 3000 lines run 39 to 42 bytes each with the newline, 127890 bytes in all, which is
    // enough to span many TLS records and need partial writes.
    for (int i = 0; i < 3000; ++i) {
        std::string line = "line " + std::to_string(i) + " of the verified session ~~~~~~~~";
        sent += line + "\n";
        expected += std::string(line.rbegin(), line.rend()) + "\n";
    }
    ASSERT_EQ(write_all(s, sent), 1);
    std::string got;
    char buffer[65536];
    // Reads in 64 KiB chunks until the whole reversed text arrives; a 0 or -1 stops the test and
    // reports the byte count reached.
    while (got.size() < expected.size()) {
        int n = s.read_with_timeout(buffer, sizeof buffer, 5000);
        ASSERT_GT(n, 0) << "after " << got.size() << " bytes";
        got.append(buffer, size_t(n));
    }
    EXPECT_EQ(got, expected);

    // A server that dies without a closing alert leaves a cut, not a clean end.
    server.kill_now(SIGKILL);
    int end = 0;
    EXPECT_EQ(read_to_close(s, 4096, &end), "");
    // -1 with read_error net_error_connection_reset marks a cut, unlike the nginx cases, where
    // read_error stays 0 after the closing alert.
    EXPECT_EQ(end, -1);
    EXPECT_EQ(s.read_error, net_error_connection_reset);
    expect_closed(s);
}

TEST_F(VerifiedTls, LargeDownloadArrivesWhole) {
    // 24 << 20 is 25165824 bytes; each byte is the top 8 bits of a linear congruential state
    // seeded with 12345, so the content is the same every run.
    std::string body(24 << 20, '\0');
    uint32_t x = 12345;
    for (char &ch : body) {
        x = x * 1103515245u + 12345u;
        ch = char(x >> 24);
    }
    ASSERT_TRUE(write_file(*www + "/large.bin", body));
    auto server = serve(made->good);
    ASSERT_TRUE(server->running()) << server->error_log();
    qorl_tcp_socket s;
    ASSERT_EQ(s.enable_verified_tls("good.test"), 1);
    ASSERT_EQ(s.connect_with_timeout(&peer, server->port(), 5000), 1) << log.text();
    ASSERT_EQ(write_all(s, "GET /large.bin HTTP/1.0\r\nHost: good.test\r\n\r\n"), 1);
    const int64_t start = monotonic_ms();
    int end = 0;
    // 256 KiB reads keep the loop short; the time taken is only printed, never checked.
    std::string response = read_to_close(s, 256 * 1024, &end);
    const int64_t took = monotonic_ms() - start;
    EXPECT_EQ(end, -1);
    EXPECT_EQ(s.read_error, 0);
    size_t head_end = response.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    // The body after the blank line must match both in length and in SHA-256.
    EXPECT_EQ(response.size() - head_end - 4, body.size());
    EXPECT_EQ(sha256_hex(response.substr(head_end + 4)), sha256_hex(body));
    std::printf("24 MiB over verified TLS in %ld ms\n", took);
    // The file is removed so later tests serving the web root never see it.
    unlink((*www + "/large.bin").c_str());
}

TEST_F(VerifiedTls, VerifyResultsMapToReasons) {
    struct row {
        long verify_result;
        int refusal;
        const char *text;
    };
    const row rows[] = {
        {X509_V_OK, tls_refusal_none, ""},
        {X509_V_ERR_CERT_HAS_EXPIRED, tls_refusal_expired, "certificate expired"},
        {X509_V_ERR_CERT_NOT_YET_VALID, tls_refusal_not_yet_valid, "certificate not yet valid"},
        {X509_V_ERR_HOSTNAME_MISMATCH, tls_refusal_wrong_name, "certificate is for another name"},
        {X509_V_ERR_IP_ADDRESS_MISMATCH, tls_refusal_wrong_name, "certificate is for another name"},
        {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, tls_refusal_self_signed,
         "self-signed certificate"},
        {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, tls_refusal_untrusted_issuer,
         "untrusted issuer"},
        {X509_V_ERR_CERT_SIGNATURE_FAILURE, tls_refusal_bad_certificate, "bad certificate"},
        {X509_V_ERR_INVALID_CA, tls_refusal_bad_certificate, "bad certificate"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.verify_result);
        // Hostname and IP mismatches share wrong_name, and a bad signature or an invalid CA both
        // give bad_certificate; X509_V_OK maps to none with an empty text.
        EXPECT_EQ(qorl_tls_refusal_for_verify_result(r.verify_result), r.refusal);
        EXPECT_STREQ(qorl_tls_refusal_text(r.refusal), r.text);
    }
    // Codes outside the table, negative or large, fall back to the handshake-failed text.
    EXPECT_STREQ(qorl_tls_refusal_text(-1), "handshake failed");
    EXPECT_STREQ(qorl_tls_refusal_text(99), "handshake failed");
    EXPECT_STREQ(qorl_tls_refusal_text(tls_refusal_timed_out), "no answer within the time limit");
}

TEST_F(VerifiedTls, HostsThatCannotBeVerifiedAreRefusedBeforeConnecting) {
    // longest has tls_host_capacity - 1 characters and is accepted; too_long adds one more and is
    // refused.
    const std::string longest(tls_host_capacity - 1, 'a');
    const std::string too_long = longest + "a";
    struct row {
        const char *name;
        const char *host;
        int usable;
    };
    // Names and bare IPv4 or IPv6 addresses pass; null, empty, overlong, spaced, wildcard,
    // port-suffixed, bracketed and control-character hosts are refused.
    const row rows[] = {
        {"name", "updates.duskmere.example", 1},
        {"IPv4 address", "127.0.0.1", 1},
        {"IPv6 address", "::1", 1},
        {"longest name", longest.c_str(), 1},
        {"null", nullptr, 0},
        {"empty", "", 0},
        {"too long", too_long.c_str(), 0},
        {"space", "good .test", 0},
        {"wildcard", "*.good.test", 0},
        {"colon in a name", "good.test:443", 0},
        {"bracketed address", "[::1]", 0},
        {"control character", "good\ttest", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qorl_tls_usable_host(r.host), r.usable);
        qorl_tcp_socket s;
        // enable_verified_tls gives the same answer as qorl_tls_usable_host, and ssl_enabled is
        // set only when it accepts.
        EXPECT_EQ(s.enable_verified_tls(r.host), r.usable);
        EXPECT_EQ(s.ssl_enabled, r.usable);
    }
    // Only an unconnected socket changes mode, and disable_ssl ends the verified one.
    auto server = serve(made->good);
    ASSERT_TRUE(server->running());
    qorl_tcp_socket s;
    ASSERT_EQ(s.enable_verified_tls("good.test"), 1);
    ASSERT_EQ(s.connect_with_timeout(&peer, server->port(), 5000), 1) << log.text();
    // On a connected socket the new host is refused and verify_host keeps the first one.
    EXPECT_EQ(s.enable_verified_tls("other.test"), 0);
    EXPECT_STREQ(s.verify_host, "good.test");
    s.close_connection();
    // After the close, disable_ssl clears verify_host to empty as well as ssl_enabled.
    EXPECT_EQ(s.disable_ssl(), 1);
    EXPECT_STREQ(s.verify_host, "");
    EXPECT_EQ(s.ssl_enabled, 0);
}

} // namespace
