// duskmere-http-get behind proxies named by its environment: dante resolving the update host's
// name for it over socks5h://, and a table of proxy settings and proxies a player can get
// wrong, each ending in a clear line, in bounded time, with no credential printed.
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/proxy_daemon.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const std::string tool = DUSKMERE_BINARY_DIR "/duskmere-http-get";
const std::string host = "updates.duskmere.example";
const std::string body(200000, 'k');

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// squid (3128 open, 3129 with a login) and dante (1080) for every test here, ended with the
// suite; nginx serves /file on 127.0.0.1:80 for each test.
class ProxyGet : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        proxies = new real_proxies;
        squid = &proxies->squid;
        socks = &proxies->socks;
    }
    static void TearDownTestSuite() { delete proxies; }
    static real_proxies *proxies;
    static proxy_daemon *squid;
    static proxy_daemon *socks;

  protected:
    void SetUp() override {
        chmod(dir.path().c_str(), 0755); // nginx's worker reads below it
        ASSERT_EQ(mkdir((dir / "www").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(dir / "www/file", body));
        chmod((dir / "www/file").c_str(), 0644);
        origin = std::make_unique<nginx_server>(dir / "www", 80);
        ASSERT_TRUE(origin->running());
    }
    // duskmere-http-get for HOST /file with these variables (and nothing else of a proxy's).
    process_result get(const std::string &hosts, const std::vector<std::string> &variables,
                       int timeout_ms = 20000) {
        std::vector<std::string> argv{tool, hosts, "/file", out};
        return run_process(argv, variables, timeout_ms);
    }
    scratch_dir dir{"proxy-get"};
    std::string out = dir / "got";
    std::unique_ptr<nginx_server> origin;
};
real_proxies *ProxyGet::proxies = nullptr;
proxy_daemon *ProxyGet::squid = nullptr;
proxy_daemon *ProxyGet::socks = nullptr;

// socks5h:// hands the name to dante, which resolves it: the tool runs where its own hosts
// file does not know the name (and no resolver answers), so only the proxy can. socks5://
// resolves the name first, and fails there with a line naming the host.
TEST_F(ProxyGet, DanteResolvesTheNameForSocks5h) {
    ASSERT_TRUE(socks->running()) << socks->logs();
    ASSERT_TRUE(write_file(dir / "hosts", "127.0.0.1 localhost\n"));
    ASSERT_TRUE(write_file(dir / "resolv.conf", "nameserver 127.0.0.1\n"));
    const std::string blind = "mount --bind '" + (dir / "hosts") +
                              "' /etc/hosts && mount --bind '" + (dir / "resolv.conf") +
                              "' /etc/resolv.conf && exec \"$0\" \"$@\"";
    const struct {
        const char *proxy;
        bool fetched;
        const char *line;
    } rows[] = {
        {"socks5h://127.0.0.1:1080", true, "ok bytes=200000"},
        {"socks5://127.0.0.1:1080", false, "failed bytes=0"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.proxy);
        unlink(out.c_str());
        unlink((out + ".note").c_str());
        process_result run = run_process(
            {"/usr/bin/unshare", "-m", "--", "/bin/sh", "-c", blind, tool, host, "/file", out},
            {std::string("all_proxy=") + r.proxy}, 20000);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, r.fetched ? 0 : 1) << run.output;
        EXPECT_TRUE(contains(run.output, r.line)) << run.output;
        EXPECT_EQ(read_file(out) == body, r.fetched);
    }
    origin->stop();
    EXPECT_EQ(origin->requests(), std::vector<std::string>{"/file"});
}

struct setting_case {
    const char *what;
    std::vector<std::string> variables;
    bool fetched;
    const char *line;   // a part of what it prints
    bool through_squid; // squid logged the request
};

// Settings of every kind a player may have: used, noted or refused with a line, never a hang,
// never a credential printed.
TEST_F(ProxyGet, ProxySettingsFromTheEnvironment) {
    ASSERT_TRUE(squid->running()) << squid->logs();
    std::string many;
    // Short names: one variable may hold 128 KiB at most.
    for (int i = 0; i < 10000; ++i)
        many += "h" + std::to_string(i) + ".ex,";
    const std::string odd = "http://pl%40yer:p%40ss%3Aword@127.0.0.1:3129";
    const std::vector<setting_case> cases = {
        {"empty", {"http_proxy="}, true, "ok bytes=200000", false},
        {"garbage",
         {"http_proxy=::: not a proxy :::"},
         false,
         "Host 'updates.duskmere.example' cannot be reached: the proxy variable 'http_proxy' "
         "cannot be used: it holds a blank or a control character.",
         false},
        {"a character no host name has",
         {"http_proxy=%%%%"},
         false,
         "cannot be used: the host name holds a character no host name has",
         false},
        {"another scheme",
         {"http_proxy=ftp://127.0.0.1:3128"},
         false,
         "cannot be used: its scheme is not one of http://, socks5://, socks5h://",
         false},
        {"port out of range",
         {"http_proxy=http://127.0.0.1:65536"},
         false,
         "cannot be used: the port is not a port number (1 to 65535)",
         false},
        {"a falling back variable is refused too",
         {"all_proxy=http://127.0.0.1:0"},
         false,
         "the proxy variable 'all_proxy' cannot be used: the port is not a port number",
         false},
        {"credentials with '@' and ':' percent-encoded",
         {"http_proxy=" + odd},
         true,
         "ok bytes=200000",
         true},
        {"credentials wrongly percent-encoded",
         {"http_proxy=http://pl%4:hunter2@127.0.0.1:3129"},
         false,
         "its credentials are too long or wrongly percent-encoded",
         false},
        {"a wrong password to a plain request",
         {"http_proxy=http://pl%40yer:hunter2@127.0.0.1:3129"},
         false,
         "Host 'updates.duskmere.example' cannot be reached: proxy 'http://127.0.0.1:3129' "
         "answered 407 (credentials needed or refused).",
         true},
        {"no_proxy of 10 000 other names",
         {"http_proxy=http://127.0.0.1:3128", "no_proxy=" + many},
         true,
         "ok bytes=200000",
         true},
        {"no_proxy of 10 000 names, the host last",
         {"http_proxy=http://127.0.0.1:3128", "no_proxy=" + many + host},
         true,
         "ok bytes=200000",
         false},
    };
    for (const setting_case &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(out.c_str());
        unlink((out + ".note").c_str());
        const size_t before = squid->access_log().size();
        process_result run = get(host, c.variables);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(run.exit_code, c.fetched ? 0 : 1) << run.output;
        EXPECT_TRUE(contains(run.output, c.line)) << run.output;
        EXPECT_EQ(read_file(out) == body, c.fetched);
        if (!c.fetched) {
            EXPECT_FALSE(file_exists(out));
        }
        const bool logged = wait_until([&]() { return squid->access_log().size() > before; },
                                       c.through_squid ? 5000 : 300);
        EXPECT_EQ(logged, c.through_squid) << squid->access_log().substr(before);
        for (const char *secret : {"hunter2", "p@ss", "p%40ss", "ss:word", "%3Aword"})
            EXPECT_FALSE(contains(run.output, secret)) << secret << " in:\n" << run.output;
    }
}

// Proxies whose answer to CONNECT cannot be used: the fetch of an https:// host fails with a
// line naming the proxy (never its credentials), in bounded time, and nothing is written.
TEST_F(ProxyGet, ProxiesThatAnswerConnectBadly) {
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    const struct {
        const char *what;
        std::vector<scripted_http_server::step> steps;
        int hold_ms;
        const char *line;
        int within_ms;
    } rows[] = {
        {"200, then garbage",
         {{established + "\x01\x02 not TLS at all\r\n\r\n", 0}},
         0,
         "Host 'updates.duskmere.example' refused - ",
         10000},
        {"200 with a body",
         {{"HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\nhello", 0}},
         0,
         "the proxy answered CONNECT with a body",
         10000},
        {"a status line of garbage",
         {{"SSH-2.0-OpenSSH_9.2\r\n", 0}},
         0,
         "the proxy's answer is not an HTTP status line",
         10000},
        // Nothing at all: the stall limit (30 s) ends the wait.
        {"never", {}, 60000, "did not answer in time", 45000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        unlink(out.c_str());
        unlink((out + ".note").c_str());
        scripted_http_server proxy(r.steps, r.hold_ms);
        ASSERT_TRUE(proxy.running());
        const std::string url =
            "https_proxy=http://player:hunter2@127.0.0.1:" + std::to_string(proxy.port());
        process_result run = get("https://" + host, {url}, r.within_ms);
        EXPECT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_TRUE(contains(run.output, r.line)) << run.output;
        EXPECT_FALSE(file_exists(out));
        for (const char *secret : {"hunter2", "cGxheWVyOmh1bnRlcjI"})
            EXPECT_FALSE(contains(run.output, secret)) << secret << " in:\n" << run.output;
        // The credentials went to the proxy, and to nobody else.
        if (!r.steps.empty()) {
            EXPECT_TRUE(
                contains(proxy.request(), "Proxy-Authorization: Basic cGxheWVyOmh1bnRlcjI="))
                << proxy.request();
        }
    }
}

} // namespace
