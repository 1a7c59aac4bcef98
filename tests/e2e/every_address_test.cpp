// The launcher and the download tool reaching their host in networks of the test's own: a
// name with only an IPv6 address, a first address that drops packets or refuses, an IPv6
// literal over verified TLS, a resolver that never answers, and a name of hundreds of records.
#include "tests/e2e/e2e_support.h"
#include "tests/net/private_network.h"
#include "tests/support/test_ca.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

const client_image v1 = make_image("korvix_v1.01");
const client_image v2 = make_image("korvix_v1.02", 4096);
const std::string host = "updates.duskmere.example";
const char files_only[] = "hosts: files\n";

// The connect wait of one address (http_transfer_limits' wait_timeout_ms): a run that went
// through a dead address first must stay well under it.
const long connect_limit_ms = 5000;

// A private network whose hosts file is localhost plus lines; names not in it go to the
// sources nsswitch names.
struct network {
    private_network net;
    bool use(const std::string &lines, const std::string &nsswitch = files_only,
             const std::string &resolv = "") {
        return net.ok() &&
               net.replace_file("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n" + lines) &&
               net.replace_file("/etc/nsswitch.conf", nsswitch) &&
               (resolv.empty() || net.replace_file("/etc/resolv.conf", resolv));
    }
    // Connection attempts to address:port are counted: each SYN sent, retransmits too.
    bool count_connects(const std::string &address, int port) {
        return net.run({tables(address), "-I", "OUTPUT", "1", "-d", address, "-p", "tcp", "--dport",
                        std::to_string(port), "--syn"});
    }
    // How many the rule count_connects added last has seen; -1 when it cannot be read.
    long connects(const std::string &address) {
        process_result r =
            run_process({tables(address), "-L", "OUTPUT", "1", "-v", "-n", "-x"}, {}, 10000);
        return r.exit_code == 0 ? atol(r.output.c_str()) : -1;
    }
    // Connections to address:port go nowhere (replies from other ports to address still
    // flow: on loopback they pass OUTPUT too).
    bool drop(const std::string &address, int port) {
        return net.run({tables(address), "-A", "OUTPUT", "-d", address, "-p", "tcp", "--dport",
                        std::to_string(port), "-j", "DROP"});
    }
    static std::string tables(const std::string &address) {
        return address.find(':') != std::string::npos ? "/usr/sbin/ip6tables"
                                                      : "/usr/sbin/iptables";
    }
    // The addresses the system gives for name, in its order.
    std::vector<std::string> addresses(const std::string &name) {
        auto list = std::make_unique<qorl_address_list>();
        std::vector<std::string> texts;
        if (qorl_lookup_host(name.c_str(), 5000, list.get()) == lookup_found)
            for (int i = 0; i < list->count; ++i)
                texts.push_back(address_text(list->entries[i]));
        return texts;
    }
};

void expect_booted(const e2e_world &w, const process_result &run, const client_image &image) {
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(image.name))) << run.output;
    EXPECT_TRUE(read_file(w.exe + "/" + image.name) == image.content);
    EXPECT_EQ(w.listed_but_not_whole(), "");
}

// A network where the update host's name has only ::1: the launcher installs through it.
TEST(EveryAddress, HostWithOnlyAnIpv6Address) {
    network n;
    ASSERT_TRUE(n.use("::1 " + host + "\n")) << n.net.error();
    ASSERT_EQ(n.addresses(host), std::vector<std::string>{"::1"});
    e2e_world w;
    ASSERT_TRUE(w.publish({v1}));
    nginx_server server(w.www, 80, "", "", "::1");
    ASSERT_TRUE(server.running()) << server.error_log();
    process_result run = w.run_launcher();
    expect_booted(w, run, v1);
    server.stop();
    EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + v1.name}));
}

// The host's first address is a node that is down (its packets dropped) or refuses; the
// launcher installs through the second, and is at its file count well before a connect
// to the first could have given up.
TEST(EveryAddress, FirstAddressDeadSecondInstalls) {
    const struct row {
        const char *what;
        bool drops; // else nothing listens there: refused at once
    } rows[] = {{"first drops packets", true}, {"first refuses", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        network n;
        ASSERT_TRUE(n.use("127.0.0.1 " + host + "\n127.0.0.2 " + host + "\n")) << n.net.error();
        // The system sorts addresses: the dead one must come first for this to mean anything.
        ASSERT_EQ(n.addresses(host), (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
        ASSERT_TRUE(n.count_connects("127.0.0.1", 80)) << n.net.error();
        if (r.drops) {
            ASSERT_TRUE(n.drop("127.0.0.1", 80)) << n.net.error();
        }
        e2e_world w;
        ASSERT_TRUE(w.publish({v1}));
        nginx_server server(w.www, 80, "", "", "127.0.0.2");
        ASSERT_TRUE(server.running()) << server.error_log();

        const std::string output = w.dir / "launcher.txt";
        const int64_t start = monotonic_ms();
        background_process launcher({w.launcher}, w.launcher_env(), output);
        ASSERT_TRUE(
            wait_until([&] { return contains(read_file(output), "One file to update."); }, 20000))
            << read_file(output);
        const long took = long(monotonic_ms() - start);
        EXPECT_LT(took, connect_limit_ms / 2) << "from the launcher's start to its file count";
        int status = -1;
        ASSERT_TRUE(launcher.wait(30000, &status)) << read_file(output);
        EXPECT_EQ(status, 0);
        const std::string said = read_file(output);
        EXPECT_TRUE(contains(said, started_line(v1.name))) << said;
        EXPECT_TRUE(read_file(w.exe + "/" + v1.name) == v1.content);
        EXPECT_EQ(w.listed_but_not_whole(), "");
        EXPECT_GE(n.connects("127.0.0.1"), 2) << "the first address was tried, list and file";
        server.stop();
        EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + v1.name}));
    }
}

// A resolver that takes queries and never answers; the names it is asked are not in the
// hosts file. v1 is installed, v2 published on 127.0.0.1.
class SilentResolver : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(n.use(lines, "hosts: files dns\n",
                          // The resolver itself would wait longer than any bound of the run.
                          "nameserver 127.0.0.53\noptions timeout:30 attempts:5\n"))
            << n.net.error();
        resolver = silent_resolver("127.0.0.53");
        ASSERT_GE(resolver, 0);
        w.install({v1});
        ASSERT_TRUE(w.publish({v2}));
        server = std::make_unique<nginx_server>(w.www);
        ASSERT_TRUE(server->running()) << server->error_log();
    }
    void TearDown() override {
        if (resolver >= 0)
            close(resolver);
    }
    std::string lines; // the hosts file's own lines, set before SetUp
    network n;
    int resolver = -1;
    e2e_world w;
    std::unique_ptr<nginx_server> server;
};

// With one host the run's deadline (3 s in this build) bounds the look-up; the debug log
// says why, and the installed image boots.
TEST_F(SilentResolver, LookUpEndsAtTheRunsDeadline) {
    w.launcher = DUSKMERE_BINARY_DIR "/duskmere-launcher-short-run";
    const int64_t start = monotonic_ms();
    process_result run = w.run_launcher({}, 60000);
    const long took = long(monotonic_ms() - start);
    expect_booted(w, run, v1);
    EXPECT_FALSE(file_exists(w.exe + "/" + v2.name));
    EXPECT_GE(took, 3000);
    EXPECT_LT(took, 3000 + 2000) << run.output;
    EXPECT_TRUE(contains(run.output, "Update time limit of 3 s passed, aborting update."))
        << run.output;
    EXPECT_TRUE(contains(debug_log(), "Error in qorl_http_downloader::look_up(), host '" + host +
                                          "': timed out."))
        << debug_log();
    server->stop();
    EXPECT_EQ(server->requests(), std::vector<std::string>{});
}

struct SilentFirstMirror : SilentResolver {
    SilentFirstMirror() { lines = "127.0.0.1 mirror-b.duskmere.example\n"; }
};

// With mirrors the stall limit (30 s) bounds the look-up of the first; the line says so,
// the next installs, and the silent one is not asked again for the file.
TEST_F(SilentFirstMirror, LookUpEndsAtTheStallLimitAndTheNextHostInstalls) {
    w.launcher = DUSKMERE_BINARY_DIR "/duskmere-launcher-mirrors";
    const std::string output = w.dir / "launcher.txt";
    const std::string line = "Host 'mirror-a.duskmere.example' could not be looked up within 30 "
                             "s, trying 'mirror-b.duskmere.example'.";
    const int64_t start = monotonic_ms();
    background_process launcher({w.launcher}, w.launcher_env(), output);
    ASSERT_TRUE(wait_until([&] { return contains(read_file(output), line); }, 45000))
        << read_file(output);
    const int64_t moved = monotonic_ms();
    EXPECT_GE(moved - start, 30000);
    EXPECT_LT(moved - start, 30000 + 3000);
    ASSERT_TRUE(
        wait_until([&] { return contains(read_file(output), started_line(v2.name)); }, 20000))
        << read_file(output);
    EXPECT_LT(monotonic_ms() - moved, connect_limit_ms) << "no second wait on the silent host";
    int status = -1;
    ASSERT_TRUE(launcher.wait(10000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(count_of(read_file(output), "could not be looked up"), 1u) << read_file(output);
    EXPECT_TRUE(read_file(w.exe + "/" + v2.name) == v2.content);
    EXPECT_EQ(w.listed_but_not_whole(), "");
    server->stop();
    EXPECT_EQ(server->requests(), (std::vector<std::string>{list_path, remote + v2.name}));
}

// The launcher built with the host "https://[::1]": the certificate must be for that
// address, the Host line carries it in brackets (nginx answers nothing else), and a
// certificate for another address or for a name gets no request.
TEST(EveryAddress, Ipv6LiteralHostOverHttps) {
    scratch_dir dir("v6-ca");
    ASSERT_EQ(mkdir((dir / "no-certs").c_str(), 0755), 0);
    test_ca ca(dir / "ca", "duskmere-test-root");
    ASSERT_TRUE(ca.ok()) << ca.error();
    const struct row {
        const char *what;
        const char *alt_names;
        bool installs;
    } rows[] = {
        {"certificate for ::1", "IP:::1", true},
        {"certificate for another address", "IP:::2,IP:127.0.0.1", false},
        {"certificate for a name only", "DNS:updates.duskmere.example", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const server_certificate certificate =
            ca.issue({"leaf-" + std::to_string(&r - rows), "duskmere-v6", r.alt_names, 30});
        ASSERT_TRUE(certificate.ok) << ca.error();
        e2e_world w;
        w.launcher = DUSKMERE_HTTPS_V6_LAUNCHER;
        w.install({v1});
        ASSERT_TRUE(w.publish({v2}, {"--key", DUSKMERE_TEST_KEYS_DIR "/first.pem"}));
        nginx_server server(w.www, 443,
                            "ssl_certificate " + certificate.chain + "; ssl_certificate_key " +
                                certificate.key + ";\nif ($http_host != \"[::1]\") { return 421; }",
                            "ssl", "::1");
        ASSERT_TRUE(server.running()) << server.error_log();
        std::vector<std::string> env = w.launcher_env();
        env.push_back("SSL_CERT_FILE=" + ca.certificate());
        env.push_back("SSL_CERT_DIR=" + dir / "no-certs");
        process_result run = run_process({w.launcher}, env, 60000);
        server.stop();
        if (r.installs) {
            expect_booted(w, run, v2);
            EXPECT_TRUE(contains(run.output, "signature verified (key 1)")) << run.output;
            EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + v2.name}));
        } else {
            expect_booted(w, run, v1);
            EXPECT_FALSE(file_exists(w.exe + "/" + v2.name));
            // The line names the address bare, as the look-up and connect take it.
            EXPECT_TRUE(contains(run.output, "Host '::1' refused - certificate is for another "
                                             "name."))
                << run.output;
            EXPECT_EQ(read_file(server.access_log_path()), "");
        }
    }
}

// duskmere-http-get with a name of 300 records: the kept ones are raced (the first few
// dropping packets, the rest refusing) and the file comes from the last kept one, well within
// one connect limit; served only from a record past those kept, the tool fails once the
// dropped ones have had their connect limit. Nothing overruns either way.
TEST(EveryAddress, ToolWithANameOfHundredsOfRecords) {
    std::vector<std::string> all;
    std::string lines;
    for (int i = 0; i < 300; ++i) {
        all.push_back("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1));
        lines += all.back() + " crowded.test\n";
    }
    const struct row {
        const char *what;
        bool from_last_kept; // else from a record past those kept
    } rows[] = {{"served by the last kept record", true}, {"served past those kept", false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        network n;
        ASSERT_TRUE(n.use(lines)) << n.net.error();
        const std::vector<std::string> kept = n.addresses("crowded.test");
        ASSERT_EQ(int(kept.size()), address_list_capacity);
        std::string past_kept;
        for (const std::string &a : all)
            if (std::find(kept.begin(), kept.end(), a) == kept.end())
                past_kept = a;
        ASSERT_FALSE(past_kept.empty());
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(n.drop(kept[size_t(i)], 80)) << n.net.error();
        scratch_dir dir("crowded");
        ASSERT_EQ(mkdir((dir / "www").c_str(), 0755), 0);
        const std::string body = make_image("crowded", 100000).content;
        ASSERT_TRUE(write_file(dir / "www/file", body));
        chmod(dir.path().c_str(), 0755);
        nginx_server server(dir / "www", 80, "", "", r.from_last_kept ? kept.back() : past_kept);
        ASSERT_TRUE(server.running()) << server.error_log();
        const std::string out = dir / "out";
        const int64_t start = monotonic_ms();
        process_result run = run_process(
            {DUSKMERE_BINARY_DIR "/duskmere-http-get", "crowded.test", "/file", out}, {}, 30000);
        const long took = long(monotonic_ms() - start);
        EXPECT_FALSE(run.timed_out);
        server.stop();
        if (r.from_last_kept) {
            EXPECT_LT(took, connect_limit_ms / 2) << run.output;
            EXPECT_EQ(run.exit_code, 0) << run.output;
            EXPECT_TRUE(contains(run.output, "ok bytes=" + std::to_string(body.size())))
                << run.output;
            EXPECT_TRUE(read_file(out) == body);
            EXPECT_EQ(server.requests(), std::vector<std::string>{"/file"});
        } else {
            EXPECT_GE(took, connect_limit_ms);
            EXPECT_LT(took, connect_limit_ms + 2000);
            EXPECT_EQ(run.exit_code, 1) << run.output;
            EXPECT_TRUE(contains(run.output, "failed bytes=0")) << run.output;
            EXPECT_FALSE(file_exists(out));
            EXPECT_EQ(server.requests(), std::vector<std::string>{});
        }
    }
}

} // namespace
