// The real launcher behind Debian's squid as a forward proxy, set in its environment as players
// set it: plain requests and their resume and patches through it, https:// through CONNECT with
// the update host's certificate checked end to end, credentials, refusals and no_proxy.
#include "tests/e2e/e2e_support.h"
#include "tests/support/proxy_daemon.h"
#include "tests/support/test_ca.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const client_image v1 = make_image("korvix_v1.01", 4096);
const client_image v2 = make_image("korvix_v1.02", 4096);
const std::string first_key = DUSKMERE_TEST_KEYS_DIR "/first.pem";
const std::string host = "updates.duskmere.example";
const std::string open_proxy = "http://127.0.0.1:3128";
const std::string login_port = "127.0.0.1:3129";
const std::string closed_proxy = "http://127.0.0.1:3130";

// The certificates: the update host's from the CA the launcher trusts, and the one a proxy
// that reads the tunnel shows (issued by the same CA, for the proxy's own name).
struct certificates {
    scratch_dir dir{"proxy-ca"};
    std::string trust_file;
    std::string no_certs = dir / "no-certs";
    server_certificate update_host, proxy_own;
    bool ok = false;
    certificates() {
        test_ca ca(dir / "ca", "duskmere-test-root");
        update_host = ca.issue({"update-host", "duskmere-update-host", "DNS:" + host, 30});
        proxy_own = ca.issue({"proxy", "test-proxy", "DNS:test-proxy", 30});
        trust_file = ca.certificate();
        ok = ca.ok() && update_host.ok && proxy_own.ok && mkdir(no_certs.c_str(), 0755) == 0;
    }
};

const certificates &made() {
    static const certificates c;
    return c;
}

// The squid of every test here (ports 3128 to 3130, see start_squid), started once and ended
// with the suite.
class ForwardProxy : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        daemon = new proxy_daemon("proxy");
        start_squid(*daemon);
    }
    static void TearDownTestSuite() {
        delete daemon;
        daemon = nullptr;
    }
    static proxy_daemon *daemon;
};
proxy_daemon *ForwardProxy::daemon = nullptr;

proxy_daemon &squid() {
    return *ForwardProxy::daemon;
}

// A world whose launcher runs with proxy variables (and the test CA for https://).
struct proxy_world : e2e_world {
    explicit proxy_world(const std::string &program) { launcher = program; }
    std::vector<std::string> variables;
    std::vector<std::string> env() const {
        std::vector<std::string> all = launcher_env();
        all.push_back("SSL_CERT_FILE=" + made().trust_file);
        all.push_back("SSL_CERT_DIR=" + made().no_certs);
        all.insert(all.end(), variables.begin(), variables.end());
        return all;
    }
    process_result run() const { return run_process({launcher}, env(), 60000); }
};

// The access log's lines added since before (its length then).
std::string log_since(size_t before) {
    const std::string all = squid().access_log();
    return before < all.size() ? all.substr(before) : "";
}

// squid writes its log line after the transfer: wait (bounded) for one holding part.
bool squid_logged(size_t before, const std::string &part) {
    return wait_until([&]() { return contains(log_since(before), part); }, 5000);
}

void expect_booted(const proxy_world &w, const process_result &run, const client_image &image) {
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(image.name))) << run.output;
    EXPECT_TRUE(read_file(w.exe + "/" + image.name) == image.content);
    EXPECT_EQ(w.listed_but_not_whole(), "");
}

std::unique_ptr<nginx_server> serve_tls(const e2e_world &w, const server_certificate &c,
                                        const std::string &address = "127.0.0.1") {
    return std::make_unique<nginx_server>(
        w.www, 443, "ssl_certificate " + c.chain + "; ssl_certificate_key " + c.key + ";\n", "ssl",
        address);
}

// Plain http:// goes to squid in absolute form (with the proxy's credentials when it has
// them) unless no_proxy names the host; squid passes it on to the origin, and the launcher
// installs what it got either way. The credentials appear in no line.
TEST_F(ForwardProxy, PlainRequestsGoThroughSquidUnlessNoProxyMatches) {
    ASSERT_TRUE(squid().running()) << squid().logs();
    const std::string login =
        "http://" + std::string(squid_user) + ":" + squid_password + "@" + login_port;
    const struct {
        std::string proxy;
        const char *no_proxy; // null: unset
        bool through_proxy;
    } rows[] = {
        {open_proxy, nullptr, true},
        {login, nullptr, true},
        {open_proxy, "other.example,duskmere.example.org,pdates.duskmere.example", true},
        {open_proxy, "updates.duskmere.example", false},
        {open_proxy, "elsewhere.example, .DUSKMERE.example", false},
        {open_proxy, "*", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.no_proxy != nullptr ? r.no_proxy : "(no no_proxy)");
        SCOPED_TRACE(r.proxy);
        proxy_world w(launcher_path());
        ASSERT_TRUE(w.publish({v1}));
        w.variables = {"http_proxy=" + r.proxy};
        if (r.no_proxy != nullptr)
            w.variables.push_back(std::string("no_proxy=") + r.no_proxy);
        const size_t log_before = debug_log().size();
        nginx_server origin(w.www, 80);
        ASSERT_TRUE(origin.running());
        const size_t before = squid().access_log().size();
        process_result run = w.run();
        expect_booted(w, run, v1);
        origin.stop();
        // The origin served the list and the image in both cases.
        EXPECT_EQ(origin.requests(), (std::vector<std::string>{list_path, remote + v1.name}));
        const std::string through = "GET http://" + host + list_path;
        if (r.through_proxy) {
            EXPECT_TRUE(squid_logged(before, "GET http://" + host + remote + v1.name))
                << log_since(before);
            EXPECT_TRUE(contains(log_since(before), through)) << log_since(before);
        } else {
            EXPECT_EQ(log_since(before), "");
        }
        const std::string said = run.output + debug_log().substr(log_before);
        EXPECT_FALSE(contains(said, squid_password)) << said;
        EXPECT_FALSE(contains(said, "cGxheWVy")) << said;
    }
}

// https:// goes through CONNECT, TLS is made with the update host itself (its certificate
// checked), and a proxy that refuses fails the host with a line naming it and its status;
// its credentials appear nowhere.
TEST_F(ForwardProxy, HttpsTunnelsWithCredentialsAndRefusals) {
    ASSERT_TRUE(made().ok);
    ASSERT_TRUE(squid().running()) << squid().logs();
    const std::string wrong = std::string(squid_user) + ":hunter3@";
    const struct {
        const char *what;
        std::string proxy;
        const char *line; // the refusal, or null when it installs
    } rows[] = {
        {"open", open_proxy, nullptr},
        {"right credentials",
         "http://" + std::string(squid_user) + ":" + squid_password + "@" + login_port, nullptr},
        {"wrong password", "http://" + wrong + login_port,
         "Host 'updates.duskmere.example' cannot be reached: proxy "
         "'http://127.0.0.1:3129' refused CONNECT with status 407"},
        {"no credentials", "http://" + login_port, "refused CONNECT with status 407"},
        {"CONNECT denied", closed_proxy,
         "Host 'updates.duskmere.example' cannot be reached: proxy "
         "'http://127.0.0.1:3130' refused CONNECT with status 403"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        proxy_world w(DUSKMERE_HTTPS_LAUNCHER);
        w.install({v1});
        ASSERT_TRUE(w.publish({v2}, {"--key", first_key}));
        w.variables = {"https_proxy=" + r.proxy};
        auto origin = serve_tls(w, made().update_host);
        ASSERT_TRUE(origin->running());
        const size_t before = squid().access_log().size();
        const size_t log_before = debug_log().size();
        process_result run = w.run();
        origin->stop();
        const std::string squid_lines = log_since(before);
        if (r.line == nullptr) {
            expect_booted(w, run, v2);
            EXPECT_TRUE(squid_logged(before, "CONNECT " + host + ":443")) << log_since(before);
        } else {
            expect_booted(w, run, v1);
            EXPECT_TRUE(contains(run.output, r.line)) << run.output;
            EXPECT_FALSE(file_exists(w.exe + "/" + v2.name));
            EXPECT_EQ(origin->requests(), std::vector<std::string>{});
        }
        const std::string said = run.output + debug_log().substr(log_before);
        for (const char *secret : {squid_password, "hunter3", "cGxheWVy"})
            EXPECT_FALSE(contains(said, secret)) << secret << " in:\n" << said;
    }
}

// A proxy that reads the tunnel shows its own certificate instead of the update host's: here
// a second squid whose hosts file sends the update host's name to a TLS server with the
// proxy's certificate (from the same trusted CA, for its own name). The launcher refuses it
// before any request, installs nothing and boots what it has.
TEST_F(ForwardProxy, AProxyShowingItsOwnCertificateIsRefused) {
    ASSERT_TRUE(made().ok);
    proxy_world w(DUSKMERE_HTTPS_LAUNCHER);
    w.install({v1});
    ASSERT_TRUE(w.publish({v2}, {"--key", first_key}));
    // The hosts file lives in squid's own folder: a checkout in a private folder is out of
    // reach of the user squid runs as.
    proxy_daemon interceptor("proxy");
    ASSERT_TRUE(write_file(interceptor / "interceptor-hosts", "127.0.0.2 " + host + "\n"));
    chmod((interceptor / "interceptor-hosts").c_str(), 0644);
    start_squid(interceptor, 3138, interceptor / "interceptor-hosts");
    ASSERT_TRUE(interceptor.running()) << interceptor.logs();
    auto reader = serve_tls(w, made().proxy_own, "127.0.0.2");
    ASSERT_TRUE(reader->running());
    w.variables = {"https_proxy=http://127.0.0.1:3138"};
    process_result run = w.run();
    expect_booted(w, run, v1);
    EXPECT_TRUE(contains(run.output, "Host 'updates.duskmere.example' refused - certificate is for "
                                     "another name."))
        << run.output;
    EXPECT_FALSE(file_exists(w.exe + "/" + v2.name));
    reader->stop();
    EXPECT_EQ(reader->requests(), std::vector<std::string>{});
    EXPECT_TRUE(contains(interceptor.access_log(), "CONNECT " + host + ":443"))
        << interceptor.access_log();
}

// A download cut by a killed launcher resumes through squid: its Range and If-Range reach the
// origin, which answers with the rest only. Then the next version comes as a patch, also
// through squid.
TEST_F(ForwardProxy, ResumeAndPatchThroughSquid) {
    ASSERT_TRUE(squid().running()) << squid().logs();
    proxy_world w(DUSKMERE_SIGNED_LAUNCHER);
    w.variables = {"http_proxy=" + open_proxy};
    const client_image big = make_image("korvix_v1.02", 3 << 20);
    const client_image next = make_image("korvix_v1.03", 3 << 20);
    w.install({v1});
    ASSERT_TRUE(w.publish({big}, {"--key", first_key}));
    const std::string partial = w.exe + "/download.tmp";
    {
        nginx_server slow(w.www, 80, slow_images(400));
        ASSERT_TRUE(slow.running());
        background_process launcher({w.launcher}, w.env(), w.dir / "killed.txt");
        ASSERT_TRUE(wait_until(
            [&]() { return noted_length(partial + ".note") > long(big.content.size()) / 4; },
            30000))
            << read_file(w.dir / "killed.txt");
        launcher.kill_now();
        launcher.wait(5000);
    }
    const long kept = noted_length(partial + ".note");
    size_t before = squid().access_log().size();
    {
        nginx_server origin(w.www, 80);
        ASSERT_TRUE(origin.running());
        process_result run = w.run();
        expect_booted(w, run, big);
        origin.stop();
        const std::vector<std::string> ranged = origin.range_requests(remote + big.name);
        ASSERT_EQ(ranged.size(), 1u);
        // "<request>|<Range>|<If-Range>|<status>|<bytes>": both headers came through squid.
        EXPECT_TRUE(contains(ranged[0], "|bytes=" + std::to_string(kept) + "-|")) << ranged[0];
        EXPECT_FALSE(contains(ranged[0], "|-|206|")) << ranged[0];
        EXPECT_TRUE(contains(ranged[0], "|206|" + std::to_string(long(big.content.size()) - kept)))
            << ranged[0];
        EXPECT_TRUE(squid_logged(before, "GET http://" + host + remote + big.name))
            << log_since(before);
    }
    const std::string big_root = w.dir / "www-big";
    ASSERT_EQ(system(("cp -a " + w.www + " " + big_root).c_str()), 0);
    ASSERT_TRUE(w.publish({next}, {"--key", first_key, "--previous", big_root}));
    before = squid().access_log().size();
    nginx_server origin(w.www, 80);
    ASSERT_TRUE(origin.running());
    process_result run = w.run();
    expect_booted(w, run, next);
    origin.stop();
    bool patched = false;
    for (const std::string &path : origin.requests()) {
        EXPECT_NE(path, remote + next.name) << "the whole file was fetched";
        patched = patched || contains(path, "/patches/");
    }
    EXPECT_TRUE(patched);
    EXPECT_TRUE(squid_logged(before, "GET http://" + host + remote + "patches/"))
        << log_since(before);
}

} // namespace
