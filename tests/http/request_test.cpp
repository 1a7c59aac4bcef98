// Request heads and outgoing bodies, byte for byte, and the starts that must be refused.
#include "http/http_processor.h"
#include "tests/http/http_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Hands out a fixed list of tx results: a positive entry supplies that many bytes of
// "abcdefgh...", anything else is returned as it is.
struct tx_script {
    std::vector<int> results;
    size_t next = 0;
    int calls = 0;
    static int supply(qorl_http_data_processor_oline *, void *user_data, unsigned char *buffer,
                      int32_t capacity) {
        auto *self = static_cast<tx_script *>(user_data);
        ++self->calls;
        if (self->next >= self->results.size())
            return -1;
        int r = self->results[self->next++];
        for (int i = 0; i < r && i < capacity; ++i)
            buffer[i] = static_cast<unsigned char>('a' + i % 26);
        return r;
    }
};

struct request_case {
    const char *name;
    std::function<int(qorl_http_data_processor_oline &)> run; // set options, start
    int result;
    std::string bytes;
    int tx_calls = -1; // -1: not checked
};

TEST(RequestHeads, ExactBytes) {
    const std::string tail = "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
    const request_case cases[] = {
        {"downloader GET",
         [](auto &p) { return p.start_http_GET("updates.duskmere.example", "/downloads/x.gz"); }, 1,
         "GET /downloads/x.gz HTTP/1.1\r\nHost: updates.duskmere.example\r\n"
         "Content-Length: 0\r\n" +
             tail},
        {"GET escapes space, controls and UTF-8",
         [](auto &p) { return p.start_http_GET("h", "/a b/\xc3\xbc.txt?q=%41&x#f\x7f\t"); }, 1,
         "GET /a%20b/%c3%bc.txt?q=%41&x#f%7f%09 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" +
             tail},
        {"HEAD copies the path unescaped",
         [](auto &p) { return p.start_http_HEAD("h", "/a b/\xc3\xbc.txt"); }, 1,
         "HEAD /a b/\xc3\xbc.txt HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" + tail},
        {"null path and null host", [](auto &p) { return p.start_http_GET(nullptr, nullptr); }, 1,
         "GET / HTTP/1.1\r\nHost: (null)\r\nContent-Length: 0\r\n" + tail},
        {"empty path", [](auto &p) { return p.start_http_GET("h", ""); }, 1,
         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" + tail},
        {"keep-alive GET has no Connection line",
         [](auto &p) {
             p.want_close = 0;
             return p.start_http_GET("h", "/");
         },
         1, "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n\r\n"},
        {"HTTP/1.0 forcing never chunks and always closes",
         [](auto &p) {
             p.want_close = 0;
             p.force_http_1_0 = 1;
             p.allow_chunked_output = 1;
             return p.start_http_POST("h", "/p", content_type_json, 3);
         },
         1,
         "POST /p HTTP/1.0\r\nHost: h\r\nContent-Type: application/json; charset=utf-8\r\n"
         "Content-Length: 3\r\n" +
             tail + "abc",
         1},
        {"POST of length 0 pulls no body",
         [](auto &p) { return p.start_http_POST("h", "/p", content_type_text_plain, 0); }, 1,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 0\r\n" +
             tail,
         0},
        {"POST with Content-Length and Expect",
         [](auto &p) {
             p.expect_continue = 1;
             return p.start_http_POST("h", "/p", content_type_form_urlencoded, 3);
         },
         1,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded; "
         "charset=utf-8\r\nContent-Length: 3\r\nAccept-Encoding: identity\r\n"
         "Expect: 100-continue\r\nConnection: close\r\n\r\nabc",
         1},
        {"POST unknown content type code",
         [](auto &p) { return p.start_http_POST("h", "/p", 5, 0); }, 1,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: binary/unknown; charset=utf-8\r\n"
         "Content-Length: 0\r\n" +
             tail,
         0},
        {"chunked POST of undeclared length",
         [](auto &p) {
             p.allow_chunked_output = 1;
             return p.start_http_POST("h", "/p", content_type_xml, -1);
         },
         1,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: application/xml; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\n" +
             tail + "3\r\nabc\r\n0\r\n",
         2},
        {"chunked POST of declared length asks once",
         [](auto &p) {
             p.allow_chunked_output = 1;
             return p.start_http_POST("h", "/p", content_type_xml, 3);
         },
         1,
         "POST /p HTTP/1.1\r\nHost: h\r\nContent-Type: application/xml; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\n" +
             tail + "3\r\nabc\r\n0\r\n",
         1},
        {"Basic authorization",
         [](auto &p) {
             EXPECT_EQ(p.set_basic_authorization("Aladdin", "open sesame"), 1);
             return p.start_http_GET("h", "/");
         },
         1,
         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
         "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n" +
             tail},
        {"password alone",
         [](auto &p) {
             EXPECT_EQ(p.set_basic_authorization(nullptr, "pw"), 1);
             return p.start_http_GET("h", "/");
         },
         1,
         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAuthorization: Basic OnB3\r\n" + tail},
        {"empty credentials give no line",
         [](auto &p) {
             p.set_basic_authorization("u", "p");
             EXPECT_EQ(p.set_basic_authorization("", ""), 1);
             return p.start_http_GET("h", "/");
         },
         1, "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n" + tail},
        {"a cookie to set goes into the request",
         [](auto &p) {
             p.set_cookie("sid", "42", "d", 300, 1);
             return p.start_http_GET("h", "/");
         },
         1,
         "GET / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
         "Connection: close\r\nSet-Cookie: sid=42; Domain=d; Path=/; Max-Age=300; HttpOnly; "
         "Secure\r\n\r\n"},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        qorl_http_data_processor_oline p;
        tx_script tx;
        tx.results = {3, -1};
        p.user_data = &tx;
        p.on_content_body_get_tx_data = tx_script::supply;
        p.want_close = 1;
        EXPECT_EQ(c.run(p), c.result);
        EXPECT_EQ(drain(p), c.bytes);
        if (c.tx_calls >= 0) {
            EXPECT_EQ(tx.calls, c.tx_calls);
        }
        EXPECT_EQ(p.tx_body_remaining, 0);
    }
}

TEST(RequestHeads, BodyLongerThanOneBlockComesInPieces) {
    qorl_http_data_processor_oline p;
    tx_script tx;
    tx.results = {8192, 8192, 1616};
    p.user_data = &tx;
    p.on_content_body_get_tx_data = tx_script::supply;
    ASSERT_EQ(p.start_http_POST("h", "/p", content_type_text_plain, 18000), 1);
    std::string out = drain(p);
    size_t body = out.find("\r\n\r\n") + 4;
    EXPECT_EQ(out.size() - body, 18000u);
    EXPECT_EQ(tx.calls, 3);
}

TEST(RequestHeads, Refusals) {
    log_capture log(log_capture::keep_level);
    {
        // After a request that asked to close, nothing more starts, silently.
        qorl_http_data_processor_oline p;
        p.want_close = 1;
        ASSERT_EQ(p.start_http_GET("h", "/"), 1);
        drain(p);
        EXPECT_EQ(p.start_http_GET("h", "/again"), 0);
        EXPECT_EQ(p.start_http_HEAD("h", "/again"), 0);
        EXPECT_EQ(drain(p), "");
    }
    EXPECT_FALSE(log.contains("without completing previous message"));
    {
        // An unfinished body refuses the next start with a message.
        qorl_http_data_processor_oline p;
        tx_script tx;
        tx.results = {2, 0};
        p.user_data = &tx;
        p.on_content_body_get_tx_data = tx_script::supply;
        ASSERT_EQ(p.start_http_POST("h", "/p", content_type_text_plain, 10), 1);
        EXPECT_EQ(p.tx_body_remaining, 8);
        EXPECT_EQ(p.start_http_GET("h", "/"), 0);
        EXPECT_TRUE(log.contains("Error in qorl_http_data_processor_oline, attempt to "
                                 "'start_http_GET' without completing previous message."));
    }
    {
        // A POST without a tx callback fails, and so does the fetch that needs it.
        qorl_http_data_processor_oline p;
        EXPECT_EQ(p.start_http_POST("h", "/p", content_type_text_plain, 4), 0);
        EXPECT_TRUE(log.contains("fill_content_body(), tx callback function was NULL."));
        unsigned char buffer[16];
        EXPECT_EQ(p.fetch_outgoing_data(buffer, sizeof buffer), -1);
        EXPECT_EQ(p.fetch_outgoing_data(buffer, 0), -1);
    }
    {
        // A declared body that ends short fails; a callback result below -1 fails.
        for (int last : {-1, -2}) {
            qorl_http_data_processor_oline p;
            tx_script tx;
            tx.results = {2, last};
            p.user_data = &tx;
            p.on_content_body_get_tx_data = tx_script::supply;
            EXPECT_EQ(p.start_http_POST("h", "/p", content_type_text_plain, 5), 0);
        }
    }
    {
        // A head that does not fit in 5999 characters is refused whole, not sent cut.
        qorl_http_data_processor_oline p;
        p.want_close = 1;
        std::string path = "/" + std::string(2000, '\x01'); // escapes to 6000 characters
        EXPECT_EQ(p.start_http_GET("h", path.c_str()), 0);
        EXPECT_EQ(drain(p), "");
        EXPECT_TRUE(log.contains("start_http_GET(), message head does not fit in 5999 "
                                 "characters, not sent."));
        EXPECT_EQ(p.close_after_response, 0);
        EXPECT_EQ(p.is_client, 0);
        // The processor stays usable for a request that fits.
        EXPECT_EQ(p.start_http_GET("h", "/short"), 1);
        EXPECT_EQ(drain(p).rfind("GET /short HTTP/1.1\r\n", 0), 0u);
    }
    {
        // The longest head that fits is sent whole.
        qorl_http_data_processor_oline p;
        std::string fixed = "GET / HTTP/1.1\r\nHost: \r\nContent-Length: 0\r\n"
                            "Accept-Encoding: identity\r\n\r\n";
        std::string host(5999 - fixed.size(), 'h');
        EXPECT_EQ(p.start_http_GET(host.c_str(), "/"), 1);
        EXPECT_EQ(drain(p).size(), 5999u);
    }
}

TEST(RequestHeads, OverlongCredentialsAreCutAndNotLogged) {
    log_capture log(log_capture::keep_level);
    qorl_http_data_processor_oline p;
    std::string secret(70, 's');
    EXPECT_EQ(p.set_basic_authorization("user", secret.c_str()), 0);
    EXPECT_EQ(std::string(p.auth_password), std::string(63, 's'));
    EXPECT_EQ(std::string(p.auth_user), "user");
    EXPECT_TRUE(log.contains("password too long"));
    EXPECT_FALSE(log.contains(secret));
}

TEST(ContentTypes, NamesAndCodes) {
    EXPECT_STREQ(content_type_name(1), "text/plain");
    EXPECT_STREQ(content_type_name(13), "application/json");
    for (int code : {0, 3, 9, 14, 99, -1})
        EXPECT_STREQ(content_type_name(code), "binary/unknown");
    EXPECT_EQ(content_type_from_text("TEXT/HTML; charset=utf-8"), 2);
    EXPECT_EQ(content_type_from_text("application/rss+xml"), 12);
    EXPECT_EQ(content_type_from_text("application/xmlx"), 99);
    EXPECT_EQ(content_type_from_text(""), 99);
}

} // namespace
