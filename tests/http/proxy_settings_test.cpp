// Proxy settings as curl reads them: which variable decides for which target, proxy URLs good
// and bad, no_proxy matching, the absolute-form target, and the reading of a CONNECT answer.
#include "http/http_proxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

typedef std::vector<std::pair<const char *, const char *>> variables;

const char *const every_variable[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Sets exactly the given variables (the others unset) and reads them.
int read_with(http_proxy_settings &settings, const variables &set) {
    for (const char *name : every_variable)
        unsetenv(name);
    for (const auto &v : set)
        setenv(v.first, v.second, 1);
    const int r = settings.read_environment();
    for (const char *name : every_variable)
        unsetenv(name);
    return r;
}

// What a target gets: "direct", the proxy's printable form, or "refused: " and the reason.
std::string choice(const http_proxy_settings &settings, int tls, const char *host) {
    const char *refusal = nullptr;
    const http_proxy *proxy = settings.for_target(tls, host, &refusal);
    if (proxy == nullptr)
        return refusal == nullptr ? "direct" : std::string("refused: ") + refusal;
    fixed_text text;
    http_describe_proxy(*proxy, &text);
    return text.text;
}

struct variables_case {
    const char *what;
    variables set;
    std::string plain;   // for http://updates.example
    std::string secured; // for https://updates.example
};

TEST(ProxySettings, EachTargetIsDecidedByCurlsVariablesInCurlsOrder) {
    const std::vector<variables_case> cases = {
        {"nothing set", {}, "direct", "direct"},
        {"http_proxy serves http only",
         {{"http_proxy", "http://p:3128"}},
         "http://p:3128",
         "direct"},
        {"HTTP_PROXY is ignored, as curl does",
         {{"HTTP_PROXY", "http://p:3128"}},
         "direct",
         "direct"},
        {"https_proxy serves https only",
         {{"https_proxy", "http://s:3128"}},
         "direct",
         "http://s:3128"},
        {"HTTPS_PROXY alone", {{"HTTPS_PROXY", "http://S:1"}}, "direct", "http://S:1"},
        {"https_proxy before HTTPS_PROXY",
         {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
         "direct",
         "http://lower:1"},
        {"all_proxy serves both",
         {{"all_proxy", "socks5h://a:1"}},
         "socks5h://a:1",
         "socks5h://a:1"},
        {"ALL_PROXY alone", {{"ALL_PROXY", "socks5://A:2"}}, "socks5://A:2", "socks5://A:2"},
        {"all_proxy before ALL_PROXY",
         {{"all_proxy", "http://lower:1"}, {"ALL_PROXY", "http://upper:2"}},
         "http://lower:1",
         "http://lower:1"},
        {"the scheme's own variable before all_proxy",
         {{"http_proxy", "http://h:1"}, {"HTTPS_PROXY", "http://s:2"}, {"all_proxy", "http://a:3"}},
         "http://h:1",
         "http://s:2"},
        {"an empty variable means direct and stops the search",
         {{"https_proxy", ""}, {"HTTPS_PROXY", "http://upper:2"}, {"all_proxy", "http://a:3"}},
         "http://a:3",
         "direct"},
        {"a bad variable fails its hosts, never direct",
         {{"https_proxy", "ftp://p:21"}, {"all_proxy", "http://a:3"}},
         "http://a:3",
         "refused: the proxy variable 'https_proxy' cannot be used: its scheme is not one of "
         "http://, socks5://, socks5h://"},
        {"no_proxy before NO_PROXY",
         {{"all_proxy", "http://a:3"},
          {"no_proxy", "other.example"},
          {"NO_PROXY", "updates.example"}},
         "http://a:3",
         "http://a:3"},
        {"NO_PROXY alone",
         {{"all_proxy", "http://a:3"}, {"NO_PROXY", "updates.example"}},
         "direct",
         "direct"},
        {"no_proxy also passes a bad proxy by",
         {{"all_proxy", "http://a:0"}, {"no_proxy", "updates.example"}},
         "direct",
         "direct"},
    };
    for (const variables_case &c : cases) {
        http_proxy_settings settings;
        read_with(settings, c.set);
        EXPECT_EQ(choice(settings, 0, "updates.example"), c.plain) << c.what;
        EXPECT_EQ(choice(settings, 1, "updates.example"), c.secured) << c.what;
    }
}

TEST(ProxySettings, ReadingAgainForgetsWhatWasReadBefore) {
    http_proxy_settings settings;
    EXPECT_EQ(read_with(settings, {{"all_proxy", "garbage value"}, {"no_proxy", "*"}}), 0);
    EXPECT_NE(std::string(settings.note(1)), "");
    EXPECT_EQ(read_with(settings, {{"https_proxy", "http://s:1"}}), 1);
    EXPECT_EQ(choice(settings, 1, "x.example"), "http://s:1");
    EXPECT_EQ(choice(settings, 0, "x.example"), "direct");
    EXPECT_STREQ(settings.variable(1), "https_proxy");
    EXPECT_STREQ(settings.variable(0), "");
    EXPECT_STREQ(settings.refusal(1), "");
}

TEST(ProxySettings, AnEmptyVariableIsNotedAndGoesDirect) {
    http_proxy_settings settings;
    EXPECT_EQ(read_with(settings, {{"http_proxy", ""}}), 1);
    EXPECT_STREQ(settings.note(0),
                 "The proxy variable 'http_proxy' is empty: these hosts are reached directly.");
    EXPECT_STREQ(settings.refusal(0), "");
}

struct url_case {
    const char *url;
    const char *reason; // null: accepted
    const char *printed;
    const char *user;
    const char *password;
};

TEST(ProxyUrl, UrlsAreReadOrRefusedWithAReasonThatNeverRepeatsTheCredentials) {
    const std::vector<url_case> cases = {
        {"http://proxy.example:3128", nullptr, "http://proxy.example:3128", nullptr, nullptr},
        {"HTTP://proxy.example:3128/", nullptr, "http://proxy.example:3128", nullptr, nullptr},
        {"proxy.example:8080", nullptr, "http://proxy.example:8080", nullptr, nullptr},
        {"proxy.example", nullptr, "http://proxy.example:1080", nullptr, nullptr},
        {"http://10.1.2.3", nullptr, "http://10.1.2.3:1080", nullptr, nullptr},
        {"socks5h://s.example", nullptr, "socks5h://s.example:1080", nullptr, nullptr},
        {"SOCKS5://s.example:9050", nullptr, "socks5://s.example:9050", nullptr, nullptr},
        {"http://[::1]:3128", nullptr, "http://[::1]:3128", nullptr, nullptr},
        {"[2001:db8::7]", nullptr, "http://[2001:db8::7]:1080", nullptr, nullptr},
        {" http://p:1 ", nullptr, "http://p:1", nullptr, nullptr},
        {"http://p:65535", nullptr, "http://p:65535", nullptr, nullptr},
        {"http://user:secret@p:1", nullptr, "http://p:1", "user", "secret"},
        {"http://us%40er:pa%3Ass%25@p:1", nullptr, "http://p:1", "us@er", "pa:ss%"},
        {"http://user:p@ss:w@rd@p:1", nullptr, "http://p:1", "user", "p@ss:w@rd"},
        {"http://user@p:1", nullptr, "http://p:1", "user", ""},
        {"http://:pw@p:1", nullptr, "http://p:1", "", "pw"},
        {"socks5://user:secret@[::1]:1080", nullptr, "socks5://[::1]:1080", "user", "secret"},
        {"", "it is empty", nullptr, nullptr, nullptr},
        {"   ", "it is empty", nullptr, nullptr, nullptr},
        {"ftp://p:21", "its scheme is not one of http://, socks5://, socks5h://", nullptr, nullptr,
         nullptr},
        {"https://p:443", "its scheme is not one of http://, socks5://, socks5h://", nullptr,
         nullptr, nullptr},
        {"socks4://p", "its scheme is not one of http://, socks5://, socks5h://", nullptr, nullptr,
         nullptr},
        {"http://p:0", "the port is not a port number (1 to 65535)", nullptr, nullptr, nullptr},
        {"http://p:65536", "the port is not a port number (1 to 65535)", nullptr, nullptr, nullptr},
        {"http://p:99999999999", "the port is not a port number (1 to 65535)", nullptr, nullptr,
         nullptr},
        {"http://p:", "the port is not a port number (1 to 65535)", nullptr, nullptr, nullptr},
        {"http://p:-1", "the port is not a port number (1 to 65535)", nullptr, nullptr, nullptr},
        {"http://p:3128x", "the port is not a port number (1 to 65535)", nullptr, nullptr, nullptr},
        {"http://", "it names no host", nullptr, nullptr, nullptr},
        {"http://user:secret@", "it names no host", nullptr, nullptr, nullptr},
        {"http://:3128", "it names no host", nullptr, nullptr, nullptr},
        {"http://p q:1", "it holds a blank or a control character", nullptr, nullptr, nullptr},
        {"http://p\x01:1", "it holds a blank or a control character", nullptr, nullptr, nullptr},
        {"http://p:1/some/path", "it has a path, which a proxy URL has not", nullptr, nullptr,
         nullptr},
        {"http://pr!oxy:1", "the host name holds a character no host name has", nullptr, nullptr,
         nullptr},
        {"http://[::1:3128", "the IPv6 address has no closing ']'", nullptr, nullptr, nullptr},
        {"http://[not-v6]:1", "the address in brackets is not an IPv6 address", nullptr, nullptr,
         nullptr},
        {"http://[::1]x", "something follows the host name", nullptr, nullptr, nullptr},
        {"http://user:se%zzcret@p:1", "its credentials are too long or wrongly percent-encoded",
         nullptr, nullptr, nullptr},
        {"http://user:se%00cret@p:1", "its credentials are too long or wrongly percent-encoded",
         nullptr, nullptr, nullptr},
        {"http://user:secret%4@p:1", "its credentials are too long or wrongly percent-encoded",
         nullptr, nullptr, nullptr},
    };
    for (const url_case &c : cases) {
        http_proxy proxy;
        const char *reason = http_parse_proxy_url(c.url, &proxy);
        if (c.reason == nullptr) {
            ASSERT_EQ(reason, nullptr) << c.url << ": " << reason;
            fixed_text printed;
            http_describe_proxy(proxy, &printed);
            EXPECT_STREQ(printed.text, c.printed) << c.url;
            EXPECT_EQ(proxy.has_credentials, c.user != nullptr) << c.url;
            EXPECT_STREQ(proxy.user, c.user != nullptr ? c.user : "") << c.url;
            EXPECT_STREQ(proxy.password, c.password != nullptr ? c.password : "") << c.url;
        } else {
            ASSERT_NE(reason, nullptr) << c.url;
            EXPECT_STREQ(reason, c.reason) << c.url;
            EXPECT_EQ(proxy.has_credentials, 0) << c.url;
            EXPECT_STREQ(proxy.password, "") << c.url;
        }
    }
    // Credentials at the limit of what a proxy login carries, and one past it.
    const std::string at_limit =
        "http://" + std::string(255, 'u') + ":" + std::string(255, 'p') + "@p:1";
    http_proxy proxy;
    EXPECT_EQ(http_parse_proxy_url(at_limit.c_str(), &proxy), nullptr);
    EXPECT_EQ(std::string(proxy.password), std::string(255, 'p'));
    const std::string past = "http://u:" + std::string(256, 'p') + "@p:1";
    EXPECT_NE(http_parse_proxy_url(past.c_str(), &proxy), nullptr);
    const std::string long_host = "http://" + std::string(256, 'h') + ":1";
    EXPECT_NE(http_parse_proxy_url(long_host.c_str(), &proxy), nullptr);
}

TEST(ProxySettings, ARefusedVariableNamesItselfAndNotItsCredentials) {
    http_proxy_settings settings;
    EXPECT_EQ(read_with(settings, {{"https_proxy", "http://player:hunter2@p:99999"}}), 0);
    const std::string all =
        choice(settings, 1, "updates.example") + settings.note(1) + settings.refusal(1);
    EXPECT_NE(all.find("'https_proxy'"), std::string::npos) << all;
    EXPECT_NE(all.find("port"), std::string::npos) << all;
    EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
    EXPECT_EQ(all.find("player"), std::string::npos) << all;
}

struct no_proxy_case {
    const char *list;
    const char *host;
    bool bypassed;
};

TEST(NoProxy, NamesSuffixesAddressesAndStar) {
    const std::vector<no_proxy_case> cases = {
        {"example.com", "example.com", true},
        {"example.com", "a.example.com", true},
        {"example.com", "a.b.example.com", true},
        {"example.com", "badexample.com", false},
        {"example.com", "example.com.evil", false},
        {"example.com", "EXAMPLE.Com", true},
        {"example.com", "example.com.", true},
        {"example.com", "com", false},
        {".example.com", "example.com", true},
        {".example.com", "a.example.com", true},
        {".example.com", "badexample.com", false},
        {"example.com.", "a.example.com", true},
        {"*", "anything.at.all", true},
        {"*", "::1", true},
        {"a.example, *", "b.example", true},
        {"a.example,b.example , c.example", "c.example", true},
        {"a.example,b.example , c.example", "b.example", true},
        {"a.example,,b.example", "b.example", true},
        {"a.example,b.example", "d.example", false},
        {"localhost", "localhost", true},
        {"localhost", "127.0.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.10", false},
        {"0.0.1", "127.0.0.1", false},
        {"1", "127.0.0.1", false},
        {"::1", "::1", true},
        {"::1", "[::1]", true},
        {"[::1]", "::1", true},
        {"[::1]:3128", "::1", true},
        {"::1", "2001:db8::1", false},
        {"example.com:8080", "example.com", true},
        {"example.com:8080", "a.example.com", true},
        {"", "example.com", false},
        {",", "example.com", false},
        {"*.example.com", "a.example.com", false},
    };
    for (const no_proxy_case &c : cases) {
        http_proxy_settings settings;
        read_with(settings, {{"all_proxy", "http://p:1"}, {"no_proxy", c.list}});
        EXPECT_EQ(settings.bypasses(c.host) == 1, c.bypassed)
            << "'" << c.list << "' and '" << c.host << "'";
        EXPECT_EQ(choice(settings, 1, c.host), c.bypassed ? "direct" : "http://p:1")
            << "'" << c.list << "' and '" << c.host << "'";
    }
}

TEST(NoProxy, ALongListIsReadOnceAndMatchedQuickly) {
    std::string list;
    for (int i = 0; i < 10000; ++i)
        list += (i ? "," : "") + std::string("host") + std::to_string(i) + ".mirror.example";
    http_proxy_settings settings;
    read_with(settings, {{"https_proxy", "http://p:1"}, {"no_proxy", list.c_str()}});
    EXPECT_EQ(choice(settings, 1, "host0.mirror.example"), "direct");
    EXPECT_EQ(choice(settings, 1, "a.host9999.mirror.example"), "direct");
    EXPECT_EQ(choice(settings, 1, "host10000.mirror.example"), "http://p:1");
    // A run asks for a few hosts; a thousand looks through the whole list stay far under a
    // second even with the sanitizers (a list matched in quadratic time would not).
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(settings.bypasses("updates.duskmere.example"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(ProxyAbsoluteTarget, NameOrAddressPortAndPath) {
    const struct {
        const char *host;
        int port;
        const char *path;
        const char *target;
    } cases[] = {
        {"updates.example", 80, "/downloads/list.gz",
         "http://updates.example:80/downloads/list.gz"},
        {"updates.example", 8080, "", "http://updates.example:8080/"},
        {"updates.example", 80, nullptr, "http://updates.example:80/"},
        {"::1", 8080, "/a?b=c", "http://[::1]:8080/a?b=c"},
        {"[2001:db8::1]", 80, "/x", "http://[2001:db8::1]:80/x"},
        {"127.0.0.1", 81, "/y", "http://127.0.0.1:81/y"},
    };
    for (const auto &c : cases) {
        fixed_text target;
        http_proxy_absolute_target(c.host, c.port, c.path, &target);
        EXPECT_STREQ(target.text, c.target);
    }
}

struct reply_case {
    std::string bytes;
    int result;        // of the byte that ends it
    size_t taken;      // bytes taken until then: a head ends at its blank line, never later
    int status;        // when result is 1
    const char *cause; // part of the reason when result is -1
};

// Feeds bytes one at a time, as they arrive from a socket, until the reader decides.
void feed(http_connect_reply &reply, const std::string &bytes, int *result, size_t *taken) {
    *result = 0;
    *taken = 0;
    while (*taken < bytes.size() && *result == 0)
        *result = reply.take(bytes[(*taken)++]);
}

TEST(ConnectReply, TheHeadIsReadToItsBlankLineAndNotOneBytePast) {
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    const std::string long_line = "HTTP/1.1 200 OK\r\nX: " + std::string(2000, 'a') + "\r\n\r\n";
    std::string many_lines = "HTTP/1.1 200 OK\r\n";
    while (many_lines.size() < 20000)
        many_lines += "X-Filler: " + std::string(100, 'b') + "\r\n";
    const std::vector<reply_case> cases = {
        {established, 1, established.size(), 200, nullptr},
        {established + "\x16\x03\x03 tunnel bytes", 1, established.size(), 200, nullptr},
        {"HTTP/1.0 200 OK\n\nrest", 1, 17, 200, nullptr},
        {"HTTP/1.1 204\r\n\r\n", 1, 16, 204, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nVia: 1.1 squid\r\n\r\n", 1, 54, 200, nullptr},
        {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 1, 44, 200, nullptr},
        {"HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
         "realm=\"x\"\r\nContent-Length: 12\r\n\r\nlogin please",
         1, 103, 407, nullptr},
        {"HTTP/1.1 403 Forbidden\r\n\r\n", 1, 26, 403, nullptr},
        {"HTTP/1.1 503 Service Unavailable\r\n\r\n", 1, 36, 503, nullptr},
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", -1, 39, 0, "with a body"},
        {"HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", -1, 38, 0, "with a body"},
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", -1, 47, 0, "with a body"},
        {"SSH-2.0-OpenSSH_9.2\r\n", -1, 21, 0, "not an HTTP status line"},
        {"HTTP/1.1 2x0 OK\r\n", -1, 17, 0, "not an HTTP status line"},
        {"HTTP/1.1 099 Low\r\n", -1, 18, 0, "not an HTTP status line"},
        {"HTTP/1.1 2000 OK\r\n", -1, 18, 0, "not an HTTP status line"},
        {"\r\n", -1, 2, 0, "not an HTTP status line"},
        {"\x16\x03\x01\x02\x00", -1, 1, 0, "control bytes"},
        {"HTTP/1.1 200 OK\r\nbroken header\r\n\r\n", -1, 32, 0, "without a name"},
        {"HTTP/1.1 200 OK\r\r\n\r\n", -1, 17, 0, "carriage return"},
        {long_line, -1, 17 + 1024, 0, "line too long"},
        {many_lines, -1, 16385, 0, "too long"},
    };
    for (const reply_case &c : cases) {
        http_connect_reply reply;
        int result;
        size_t taken;
        feed(reply, c.bytes, &result, &taken);
        EXPECT_EQ(result, c.result) << c.bytes.substr(0, 60);
        EXPECT_EQ(taken, c.taken) << c.bytes.substr(0, 60);
        if (c.result == 1) {
            EXPECT_EQ(reply.status(), c.status) << c.bytes.substr(0, 60);
        } else {
            EXPECT_NE(std::string(reply.reason()).find(c.cause), std::string::npos)
                << c.bytes.substr(0, 60) << ": " << reply.reason();
        }
        // Once decided, it takes nothing more.
        EXPECT_EQ(reply.take('x'), -1);
    }
}

TEST(ConnectReply, AnAnswerCutAnywhereIsNotYetDecided) {
    const std::string answer = "HTTP/1.1 200 Connection established\r\nVia: 1.1 p\r\n\r\n";
    for (size_t cut = 0; cut < answer.size(); ++cut) {
        http_connect_reply reply;
        int result;
        size_t taken;
        feed(reply, answer.substr(0, cut), &result, &taken);
        EXPECT_EQ(result, 0) << cut;
        feed(reply, answer.substr(cut), &result, &taken);
        EXPECT_EQ(result, 1) << cut;
        EXPECT_EQ(reply.status(), 200);
    }
}

} // namespace
