// The fetch layer over HTTPS against real nginx with a throw-away CA: host list entries, verified
// downloads, refused peers, redirects between the schemes, and the download tool.
#include "http/http_fetch.h"
#include "net/tls_client.h"
#include "tests/http/http_test_util.h"
#include "tests/net/local_peers.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/test_ca.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const char update_host[] = "updates.duskmere.example"; // 127.0.0.1 inside the sandbox

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

TEST(HostEntry, FormsAndRefusals) {
    struct row {
        const char *entry;
        const char *host; // null: refused
        int port;
        int tls;
    } rows[] = {
        {"updates.duskmere.example", "updates.duskmere.example", 8080, 0},
        {"127.0.0.1", "127.0.0.1", 8080, 0},
        {"https://updates.duskmere.example", "updates.duskmere.example", 443, 1},
        {"HTTPS://Edge.example:8443", "Edge.example", 8443, 1},
        {"https://edge.example/", "edge.example", 443, 1},
        {"http://edge.example", "edge.example", 80, 0},
        {"http://edge.example:81", "edge.example", 81, 0},
        {"https://edge.example:65535", "edge.example", 65535, 1},
        {"https://", nullptr, 0, 0},
        {"http://", nullptr, 0, 0},
        {"https://:443", nullptr, 0, 0},
        {"https://edge.example:0", nullptr, 0, 0},
        {"https://edge.example:65536", nullptr, 0, 0},
        {"https://edge.example:", nullptr, 0, 0},
        {"https://edge.example:44x", nullptr, 0, 0},
        {"https://user@edge.example", nullptr, 0, 0},
        {"https://user:secret@edge.example", nullptr, 0, 0},
        {"https://edge example", nullptr, 0, 0},
        {" https://edge.example", nullptr, 0, 0},
        {"https://edge.example\t", nullptr, 0, 0},
        {"https://edge.example\x7f", nullptr, 0, 0},
        {"https://edge.example/downloads", nullptr, 0, 0},
        {"https://edge.example?q", nullptr, 0, 0},
        {"https://[::1]", "::1", 443, 1},
        {"https://[2001:db8::1]:8443/", "2001:db8::1", 8443, 1},
        {"http://[::ffff:127.0.0.1]", "::ffff:127.0.0.1", 80, 0},
        {"[::1]", "::1", 8080, 0},
        {"[::1]:81", "::1", 81, 0},
        {"https://[::1", nullptr, 0, 0},
        {"https://[edge.example]", nullptr, 0, 0},
        {"https://[::1]x", nullptr, 0, 0},
        {"https://[::1]:", nullptr, 0, 0},
        {"[]", nullptr, 0, 0},
        {"[127.0.0.1]", nullptr, 0, 0},
        {"ftp://edge.example", nullptr, 0, 0},
        {"", nullptr, 0, 0},
        {nullptr, nullptr, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.entry != nullptr ? r.entry : "(null)");
        http_target target;
        const char *why = http_parse_host_entry(r.entry, 8080, &target);
        if (r.host == nullptr) {
            ASSERT_NE(why, nullptr);
            EXPECT_NE(why[0], '\0');
            continue;
        }
        ASSERT_EQ(why, nullptr) << why;
        EXPECT_STREQ(target.host, r.host);
        EXPECT_EQ(target.port, r.port);
        EXPECT_EQ(target.tls, r.tls);
    }
    // The reasons say what is wrong with the entry.
    http_target target;
    EXPECT_TRUE(contains(http_parse_host_entry("https://a:0", 80, &target), "port"));
    EXPECT_TRUE(contains(http_parse_host_entry("https://u@a", 80, &target), "user"));
    EXPECT_TRUE(contains(http_parse_host_entry("https://a/p", 80, &target), "path"));
    EXPECT_TRUE(contains(http_parse_host_entry("https://a b", 80, &target), "blanks"));
    EXPECT_TRUE(contains(http_parse_host_entry("https://[a]", 80, &target), "IPv6"));
    // The Host line carries an IPv6 address in brackets, and a port only when it is not the
    // scheme's own.
    const struct {
        const char *entry;
        const char *line;
    } lines[] = {
        {"https://[::1]", "[::1]"},
        {"http://[2001:db8::1]:8080", "[2001:db8::1]:8080"},
        {"https://edge.example:8443", "edge.example:8443"},
        {"http://edge.example", "edge.example"},
    };
    for (const auto &l : lines) {
        ASSERT_EQ(http_parse_host_entry(l.entry, 80, &target), nullptr) << l.entry;
        fixed_text line;
        http_host_line(target, &line);
        EXPECT_STREQ(line.text, l.line) << l.entry;
    }
}

// Which scheme a redirect leads to: it goes up to https, never down to http.
TEST(HostEntry, RedirectsKeepOrRaiseTheScheme) {
    http_target plain, secure;
    ASSERT_EQ(http_parse_host_entry("http://a.example:8080", 80, &plain), nullptr);
    ASSERT_EQ(http_parse_host_entry("https://a.example", 80, &secure), nullptr);
    plain.path.assign("/d/img");
    secure.path.assign("/d/img");
    struct row {
        const http_target *from;
        const char *location;
        const char *why; // part of the refusal; null: followed
        int tls;
        int port;
    } rows[] = {
        {&plain, "https://b.example/x", nullptr, 1, 443},
        {&plain, "HTTPS://b.example:8443/x", nullptr, 1, 8443},
        {&plain, "/x", nullptr, 0, 8080},
        {&secure, "/x", nullptr, 1, 443},
        {&secure, "x", nullptr, 1, 443},
        {&secure, "//b.example/x", nullptr, 1, 443},
        {&secure, "https://b.example:444/x", nullptr, 1, 444},
        {&secure, "http://b.example/x", "leaves HTTPS for plain HTTP", 0, 0},
        {&secure, "HTTP://a.example/d/img", "leaves HTTPS for plain HTTP", 0, 0},
        {&secure, "ftp://b.example/x", "scheme other than http or https", 0, 0},
        {&secure, "https://u@b.example/x", "user", 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.location);
        http_target next;
        const char *why = http_follow_location(r.location, *r.from, &next);
        if (r.why != nullptr) {
            ASSERT_NE(why, nullptr);
            EXPECT_TRUE(contains(why, r.why)) << why;
            continue;
        }
        ASSERT_EQ(why, nullptr) << why;
        EXPECT_EQ(next.tls, r.tls);
        EXPECT_EQ(next.port, r.port);
    }
}

// Lines said by a fetch.
struct line_log {
    std::vector<std::string> lines;
    static void take(void *self, const char *line) {
        static_cast<line_log *>(self)->lines.push_back(line);
    }
    std::string all() const {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        return text;
    }
};

// Certificates for the update host from a CA the process trusts (SSL_CERT_FILE), and the
// wrong kinds; nginx serves a web root over TLS with one of them.
class Https : public ::testing::Test {
  protected:
    struct certificates {
        server_certificate good, expired, other_name, self_signed, untrusted;
    };

    static void SetUpTestSuite() {
        dir = new scratch_dir("https-fetch");
        made = new certificates;
        test_ca trusted(*dir / "trusted", "duskmere-test-root");
        test_ca other(*dir / "other", "somebody-else-root");
        ASSERT_TRUE(trusted.ok()) << trusted.error();
        ASSERT_TRUE(other.ok()) << other.error();
        const std::string name = std::string("DNS:") + update_host;
        auto leaf = [](const std::string &label, const std::string &alt, int days = 30) {
            return certificate_request{label, "duskmere-" + label, alt, days};
        };
        made->good = trusted.issue(leaf("good", name));
        made->expired = trusted.issue(leaf("expired", name, -1));
        made->other_name = trusted.issue(leaf("other-name", "DNS:elsewhere.duskmere.example"));
        made->self_signed = trusted.self_signed(leaf("self-signed", name));
        made->untrusted = other.issue(leaf("untrusted", name));
        ASSERT_EQ(trusted.error() + other.error(), "");
        trust_file = new std::string(trusted.certificate());
        const std::string no_certs = *dir / "no-certs";
        mkdir(no_certs.c_str(), 0755);
        setenv("SSL_CERT_FILE", trust_file->c_str(), 1);
        setenv("SSL_CERT_DIR", no_certs.c_str(), 1);
        ASSERT_EQ(qorl_tls_client_startup(), 1);
        www = new std::string(*dir / "www");
        mkdir(www->c_str(), 0755);
        body = new std::string(random_bytes(300000, 23));
        ASSERT_TRUE(write_file(*www + "/img", *body));
    }
    static void TearDownTestSuite() {
        unsetenv("SSL_CERT_FILE");
        unsetenv("SSL_CERT_DIR");
        delete body;
        delete www;
        delete trust_file;
        delete made;
        delete dir;
    }

    // nginx on 127.0.0.1:port over TLS with certificate, plus more server lines.
    static std::unique_ptr<nginx_server> serve(const server_certificate &certificate, int port,
                                               const std::string &lines = "") {
        return std::make_unique<nginx_server>(*www, port,
                                              "ssl_certificate " + certificate.chain +
                                                  "; ssl_certificate_key " + certificate.key +
                                                  ";\n" + lines,
                                              "ssl");
    }

    // A fetch of one file into the scratch folder with short limits and its lines kept.
    struct fetch_run {
        std::string out;
        line_log said;
        qorl_http_fetch f;
        int ok = 0;
        fetch_run(const std::string &hosts, const std::string &path, const std::string &to,
                  int stall_ms = 800) {
            http_run own(hosts.c_str());
            fetch(own, path, to, stall_ms);
        }
        // One fetch of a run shared with others.
        fetch_run(http_run &shared, const std::string &path, const std::string &to,
                  int stall_ms = 800) {
            fetch(shared, path, to, stall_ms);
        }
        void fetch(http_run &run, const std::string &path, const std::string &to, int stall_ms) {
            out = to;
            f.limits.stall_timeout_ms = stall_ms;
            f.max_attempts = 2;
            f.message_callback = line_log::take;
            f.message_context = &said;
            ok = f.fetch(run, path.c_str(), out.c_str());
        }
    };

    static scratch_dir *dir;
    static certificates *made;
    static std::string *trust_file;
    static std::string *www;
    static std::string *body;
};

scratch_dir *Https::dir = nullptr;
Https::certificates *Https::made = nullptr;
std::string *Https::trust_file = nullptr;
std::string *Https::www = nullptr;
std::string *Https::body = nullptr;

// The Host line carries the port only when it is not https's own; the body comes whole, and
// a partial file is resumed with a range over TLS.
TEST_F(Https, ServesResumesAndNamesTheHost) {
    const int other_port = unused_port();
    const std::string echo_host = "location = /host { return 200 \"$http_host\"; }";
    auto on_443 = serve(made->good, 443, echo_host);
    auto on_other = serve(made->good, other_port, echo_host);
    ASSERT_TRUE(on_443->running() && on_other->running());
    const std::string secure = std::string("https://") + update_host;
    struct row {
        std::string hosts;
        std::string host_line;
    } rows[] = {
        {secure, update_host},
        {secure + ":" + std::to_string(other_port),
         std::string(update_host) + ":" + std::to_string(other_port)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.hosts);
        fetch_run host(r.hosts, "/host", *dir / "host.txt");
        EXPECT_EQ(host.ok, 1) << host.said.all();
        EXPECT_EQ(read_file(host.out), r.host_line);
        fetch_run whole(r.hosts, "/img", *dir / "img");
        EXPECT_EQ(whole.ok, 1) << whole.said.all();
        EXPECT_EQ(read_file(whole.out), *body);
    }
    // A partial file with its note: only the rest crosses the line.
    const std::string out = *dir / "resumed";
    const std::string note = out + ".note";
    fetch_run probe(secure, "/img", out);
    ASSERT_EQ(probe.ok, 1);
    // nginx's validator: hex modification time and size.
    struct stat status;
    ASSERT_EQ(stat((*www + "/img").c_str(), &status), 0);
    char etag[64];
    snprintf(etag, sizeof etag, "\"%lx-%lx\"", long(status.st_mtime), long(status.st_size));
    ASSERT_TRUE(write_file(out, body->substr(0, 100000)));
    ASSERT_TRUE(
        write_file(note, std::string("resume me\nvalidator ") + etag + "\nlength 100000\n"));
    qorl_http_fetch f;
    f.max_body_size = int64_t(body->size());
    f.note_path = note.c_str();
    f.note_identity = "resume me";
    EXPECT_EQ(f.fetch(secure.c_str(), "/img", out.c_str()), 1);
    EXPECT_EQ(f.bytes_received, int64_t(body->size()) - 100000);
    EXPECT_EQ(read_file(out), *body);
}

// A peer that cannot be verified is told nothing: no request reaches nginx's log, nothing is
// written, never a second try in plain, and the line names the host and the reason.
TEST_F(Https, RefusedPeersAreAskedNothing) {
    struct row {
        const char *what;
        const server_certificate &certificate;
        std::string lines;
        const char *reason;
    } rows[] = {
        {"expired", made->expired, "", "certificate expired"},
        {"another name", made->other_name, "", "certificate is for another name"},
        {"self-signed", made->self_signed, "", "self-signed certificate"},
        {"untrusted issuer", made->untrusted, "", "untrusted issuer"},
        {"TLS 1.0 only", made->good, "ssl_protocols TLSv1; ssl_ciphers DEFAULT:@SECLEVEL=0;",
         "handshake failed"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        auto server = serve(r.certificate, 443, r.lines);
        ASSERT_TRUE(server->running());
        // A plain server on port 80 shows that nothing falls back to it.
        nginx_server plain(*www, 80);
        ASSERT_TRUE(plain.running());
        const std::string out = *dir / "refused";
        unlink(out.c_str());
        fetch_run run(std::string("https://") + update_host, "/img", out);
        EXPECT_EQ(run.ok, 0);
        EXPECT_EQ(run.f.outcome, download_tls_refused);
        EXPECT_EQ(run.f.attempts, 1);
        EXPECT_TRUE(contains(run.said.all(), std::string("Host '") + update_host + "' refused - " +
                                                 r.reason + ".\n"))
            << run.said.all();
        server->stop();
        plain.stop();
        EXPECT_EQ(server->requests().size(), 0u);
        EXPECT_EQ(plain.requests().size(), 0u);
        EXPECT_EQ(read_file(out), "");
    }
}

// A mirror whose certificate is refused, or that never answers the handshake, passes the
// request to the next one in the same fetch with one line that gives the real reason, and
// under a run deadline the mirror that served is asked first from then on: the refused one is
// not tried again in the run.
TEST_F(Https, ARefusedMirrorPassesToTheNext) {
    const int good_port = unused_port();
    auto good = serve(made->good, good_port);
    ASSERT_TRUE(good->running());
    const std::string second =
        std::string("https://") + update_host + ":" + std::to_string(good_port);
    local_listener silent;
    const std::string silent_host = "https://127.0.0.1:" + std::to_string(silent.port());
    struct row {
        const char *what;
        bool expired; // else the silent listener
        std::string first;
        std::string line;
    } rows[] = {
        {"expired", true, std::string("https://") + update_host,
         std::string("Host 'https://") + update_host + "' refused - certificate expired, trying '" +
             second + "'.\n"},
        {"silent", false, silent_host,
         "Host '" + silent_host + "' did not answer within 1 s, trying '" + second + "'.\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<nginx_server> refused;
        if (r.expired) {
            refused = serve(made->expired, 443);
            ASSERT_TRUE(refused->running());
        }
        http_run run((r.first + "," + second).c_str());
        run.set_deadline(60000, 16384);
        for (const char *file : {"mirrored-1", "mirrored-2"}) {
            SCOPED_TRACE(file);
            fetch_run fetched(run, "/img", *dir / file);
            EXPECT_EQ(fetched.ok, 1) << fetched.said.all();
            EXPECT_EQ(read_file(fetched.out), *body);
            // One line for the move, and none on the run's next fetch.
            const bool first_fetch = std::string(file) == "mirrored-1";
            EXPECT_EQ(fetched.said.all(), first_fetch ? r.line : "");
        }
        if (refused != nullptr) {
            refused->stop();
            EXPECT_EQ(refused->requests().size(), 0u);
        }
    }
    good->stop();
    EXPECT_EQ(good->requests().size(), 4u); // two fetches for each row
}

// A listener that takes the connection and never answers holds the handshake only to the
// stall limit; one that answers with plain HTTP instead of a TLS record is refused at once.
TEST_F(Https, SilentOrGarbagePeersEndTheHandshake) {
    // The stall limit bounds the handshake, and so does the run's deadline when sooner.
    struct row {
        const char *what;
        int stall_ms;
        int64_t run_ms; // 0: no run deadline
        long least_ms, most_ms;
    } rows[] = {
        {"stall limit", 800, 0, 700, 4000},
        {"run deadline", 30000, 600, 500, 4000},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        local_listener silent;
        http_run net(("https://127.0.0.1:" + std::to_string(silent.port())).c_str());
        if (r.run_ms > 0)
            net.set_deadline(r.run_ms, 1 << 30);
        const int64_t start = monotonic_ms();
        fetch_run run(net, "/img", *dir / "silent", r.stall_ms);
        const int64_t took = monotonic_ms() - start;
        EXPECT_EQ(run.ok, 0);
        EXPECT_EQ(run.f.outcome, download_tls_refused);
        EXPECT_TRUE(contains(run.said.all(), "refused - no answer within the time limit."))
            << run.said.all();
        EXPECT_GE(took, r.least_ms);
        EXPECT_LT(took, r.most_ms);
    }
    {
        // Answers at once with plain HTTP where the server's TLS hello belongs.
        local_listener garbage;
        std::thread peer([&garbage] {
            const int fd = garbage.accept_one(3000);
            if (fd < 0)
                return;
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
            EXPECT_GT(write(fd, answer, sizeof answer - 1), 0);
            char ignored[4096];
            while (read(fd, ignored, sizeof ignored) > 0) {
            }
            close(fd);
        });
        fetch_run run("https://127.0.0.1:" + std::to_string(garbage.port()), "/img",
                      *dir / "garbage");
        peer.join();
        EXPECT_EQ(run.ok, 0);
        EXPECT_EQ(run.f.outcome, download_tls_refused);
        EXPECT_TRUE(contains(run.said.all(), "refused - handshake failed.")) << run.said.all();
    }
}

// A TLS server that answers one request with head and body, then closes the connection
// without its closing alert (as many servers do).
void answer_then_drop(int listener_fd, const server_certificate &certificate,
                      const std::string &answer) {
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(context, certificate.chain.c_str());
    SSL_CTX_use_PrivateKey_file(context, certificate.key.c_str(), SSL_FILETYPE_PEM);
    pollfd ready{listener_fd, POLLIN, 0};
    const int fd = poll(&ready, 1, 3000) == 1 ? accept(listener_fd, nullptr, nullptr) : -1;
    if (fd >= 0) {
        SSL *session = SSL_new(context);
        SSL_set_fd(session, fd);
        char request[4096];
        if (SSL_accept(session) == 1 && SSL_read(session, request, sizeof request) > 0)
            SSL_write(session, answer.data(), int(answer.size()));
        SSL_free(session); // no SSL_shutdown: no closing alert
        close(fd);
    }
    SSL_CTX_free(context);
}

// A body whole by its length is complete though the peer leaves without its closing alert;
// one that falls short of its length is cut, and the part is kept for a resume.
TEST_F(Https, CloseWithoutClosingAlert) {
    const std::string text = "whole body";
    struct row {
        const char *what;
        std::string answer;
        int ok;
        download_outcome outcome;
    } rows[] = {
        {"whole", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nETag: \"a\"\r\n\r\n" + text, 1,
         download_complete},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n" + text + "\r\n0\r\n\r\n", 1,
         download_complete},
        {"short", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\nETag: \"a\"\r\n\r\n" + text, 0,
         download_cut},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        local_listener listener;
        std::thread server(answer_then_drop, listener.descriptor(), made->good, r.answer);
        qorl_http_fetch f;
        f.max_attempts = 1;
        const std::string out = *dir / "dropped";
        const int ok = f.fetch(
            (std::string("https://") + update_host + ":" + std::to_string(listener.port())).c_str(),
            "/img", out.c_str());
        server.join();
        EXPECT_EQ(ok, r.ok);
        EXPECT_EQ(f.outcome, r.outcome);
        EXPECT_EQ(read_file(out), text);
    }
}

// From http up to https is followed; from https down to http is refused before it is asked.
TEST_F(Https, RedirectsBetweenTheSchemes) {
    const int plain_port = unused_port();
    const std::string host = update_host;
    nginx_server plain(*www, plain_port, "location = /up { return 301 https://" + host + "/img; }");
    auto secure = serve(made->good, 443,
                        "location = /down { return 302 http://" + host + ":" +
                            std::to_string(plain_port) + "/img; }");
    ASSERT_TRUE(plain.running() && secure->running());
    fetch_run up("http://" + host + ":" + std::to_string(plain_port), "/up", *dir / "up");
    EXPECT_EQ(up.ok, 1) << up.said.all();
    EXPECT_EQ(read_file(up.out), *body);
    fetch_run down("https://" + host, "/down", *dir / "down");
    EXPECT_EQ(down.ok, 0);
    EXPECT_TRUE(contains(down.said.all(), "Redirect from https://" + host +
                                              ":443/down refused: the location leaves HTTPS for "
                                              "plain HTTP, download failed."))
        << down.said.all();
    plain.stop();
    secure->stop();
    EXPECT_EQ(plain.requests(), std::vector<std::string>{"/up"});
    EXPECT_EQ(secure->requests(), (std::vector<std::string>{"/img", "/down"}));
}

// The download tool takes the https form, and says why it refuses an entry it cannot use.
TEST_F(Https, ToolTakesTheHttpsForm) {
    auto server = serve(made->good, 443);
    ASSERT_TRUE(server->running());
    const std::string tool = DUSKMERE_BINARY_DIR "/duskmere-http-get";
    const std::string out = *dir / "tool.bin";
    process_result ok = run_process({tool, std::string("https://") + update_host, "/img", out});
    EXPECT_EQ(ok.exit_code, 0) << ok.output;
    EXPECT_EQ(read_file(out), *body);
    struct row {
        const char *entry;
        const char *line;
    } rows[] = {
        {"https://", "Host 'https://' refused - the host name is empty or too long."},
        {"https://updates.duskmere.example:0",
         "refused - the port is not a port number (1 to 65535)."},
        {"https://user@updates.duskmere.example", "refused - it names a user"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.entry);
        unlink(out.c_str());
        process_result run = run_process({tool, r.entry, "/img", out}, {}, 10000);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_TRUE(contains(run.output, r.line)) << run.output;
    }
    server->stop();
    EXPECT_EQ(server->requests(), std::vector<std::string>{"/img"});
}

} // namespace
