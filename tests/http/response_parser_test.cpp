// The response parser from byte scripts: every script fed whole and one byte per call
// must give the same events and the same result.
#include "http/http_processor.h"
#include "tests/http/http_test_util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Writes each event as a word: "head:200", "data:<bytes>" (runs merged), "done", "close".
struct event_log {
    std::string events;
    int deliveries = 0;
    int refuse_data = 0;

    void add(const std::string &e) {
        if (!events.empty())
            events += ' ';
        events += e;
    }
    static int head(qorl_http_data_processor_oline *p, void *u) {
        static_cast<event_log *>(u)->add("head:" + std::to_string(p->status_code));
        return 1;
    }
    static int done(qorl_http_data_processor_oline *, void *u) {
        static_cast<event_log *>(u)->add("done");
        return 1;
    }
    static void close(qorl_http_data_processor_oline *, void *u) {
        static_cast<event_log *>(u)->add("close");
    }
    static int data(qorl_http_data_processor_oline *, void *u, const unsigned char *b, int32_t n) {
        auto *self = static_cast<event_log *>(u);
        ++self->deliveries;
        std::string bytes(reinterpret_cast<const char *>(b), size_t(n));
        size_t last = self->events.rfind(' ');
        std::string tail = self->events.substr(last == std::string::npos ? 0 : last + 1);
        if (tail.rfind("data:", 0) == 0)
            self->events += bytes;
        else
            self->add("data:" + bytes);
        return self->refuse_data ? 0 : 1;
    }
    void attach(qorl_http_data_processor_oline &p) {
        p.user_data = this;
        p.on_message_received = head;
        p.on_content_complete = done;
        p.on_close_connection = close;
        p.on_content_data_received = data;
    }
};

struct script {
    const char *name;
    const char *method; // "GET" or "HEAD"
    int want_close;
    std::string input;
    bool closed_at_end; // the owner reports the end of input afterwards
    int result;         // of the whole feed; the first result other than 1 byte by byte
    const char *events;
    const char *warning; // text the log must show, or null
};

const script scripts[] = {
    {"Content-Length body", "GET", 1, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 1,
     "head:200 data:hello done close", nullptr},
    {"Content-Length body, keep-alive", "GET", 0,
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 1, "head:200 data:hello done",
     nullptr},
    {"Content-Length 0", "GET", 1, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", false, 1,
     "head:200 done close", nullptr},
    {"chunked body and its final empty line", "GET", 1,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, 1,
     "head:200 data:hello done close", nullptr},
    {"chunks with extensions, upper-case hex, bare line feeds", "GET", 0,
     "HTTP/1.1 200 OK\nTransfer-Encoding: gzip, chunked\n\n3;name=x\nabc\nA\n0123456789\n0\n\n",
     false, 1, "head:200 data:abc0123456789 done", nullptr},
    {"204 without length completes at the empty line", "GET", 1, "HTTP/1.1 204 No Content\r\n\r\n",
     false, 1, "head:204 done close", nullptr},
    {"304 ignores its length", "GET", 1, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n",
     false, 1, "head:304 done close", nullptr},
    {"HEAD response declares a length but has no body", "HEAD", 1,
     "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", false, 1, "head:200 done close", nullptr},
    {"100 before 200", "GET", 1,
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 1,
     "head:100 done head:200 data:ok done close", nullptr},
    {"blank lines before the status line are skipped", "GET", 0,
     "\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 1, "head:200 data:x done",
     nullptr},
    {"body until the connection closes", "GET", 0, "HTTP/1.0 200 OK\r\n\r\nabc", true, 1,
     "head:200 data:abc done", nullptr},
    {"body until close, not yet closed", "GET", 0, "HTTP/1.0 200 OK\r\n\r\nabc", false, 1,
     "head:200 data:abc", nullptr},
    {"empty body until close", "GET", 0, "HTTP/1.0 200 OK\r\n\r\n", true, 1, "head:200 done",
     nullptr},
    {"declared length cut short by the close stays incomplete", "GET", 0,
     "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true, 1, "head:200 data:abc", nullptr},
    {"chunked body cut short by the close stays incomplete", "GET", 0,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true, 1, "head:200 data:ab",
     nullptr},
    {"Connection: close, Upgrade closes after the response", "GET", 0,
     "HTTP/1.1 200 OK\r\nConnection: close, Upgrade\r\nContent-Length: 1\r\n\r\nx", false, 1,
     "head:200 data:x done close", "got questionable Connection: line: Connection: close, Upgrade"},
    {"Connection: keep-alive is accepted", "GET", 0,
     "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 0\r\n\r\n", false, 1,
     "head:200 done", nullptr},
    {"status line without reason phrase", "GET", 1, "HTTP/1.1 200\r\n\r\n", false, -1, "",
     "failed to parse response line 'HTTP/1.1 200'."},
    {"status line with a word for a code", "GET", 1, "HTTP/1.1 OK fine\r\n\r\n", false, -1, "",
     "failed to parse response line"},
    {"not HTTP at all", "GET", 1, "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, -1, "", nullptr},
    {"a request line where a response belongs", "GET", 1, "GET / HTTP/1.1\r\n\r\n", false, -1, "",
     nullptr},
    {"negative Content-Length", "GET", 1, "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false,
     -1, "", "got bad content length, line: Content-Length: -1"},
    {"Content-Length that is no number", "GET", 1, "HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\n",
     false, -1, "", "got bad content length"},
    {"Content-Length without value", "GET", 1, "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false,
     -1, "", "got bad content length"},
    {"two Content-Length values that disagree", "GET", 1,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 5\r\n\r\nhello", false, -1, "",
     "got conflicting content lengths, line: Content-Length: 5"},
    {"a larger length before a smaller one disagrees too", "GET", 1,
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 2\r\n\r\nhello", false, -1, "",
     "got conflicting content lengths, line: Content-Length: 2"},
    {"a repeated equal Content-Length is one length", "GET", 1,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok", false, 1,
     "head:200 data:ok done close", nullptr},
    {"bad Content-Type only warns", "GET", 0,
     "HTTP/1.1 200 OK\r\nContent-Type:\r\nContent-Length: 1\r\n\r\nz", false, 1,
     "head:200 data:z done", "got bad content type line: Content-Type:"},
    // With both framings the chunks delimit the body: the length would cut "hello" short.
    {"Transfer-Encoding: chunked with a Content-Length", "GET", 1,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: "
     "3\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     false, 1, "head:200 data:hello done close", nullptr},
    {"Content-Length before Transfer-Encoding: chunked", "GET", 1,
     "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: "
     "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
     false, 1, "head:200 data:hello done close", nullptr},
    // Lengths are 64-bit counts: one that no count holds is refused, not cut to another.
    {"Content-Length of 2^63", "GET", 1,
     "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775808\r\n\r\nabc", false, -1, "",
     "got bad content length, line: Content-Length: 9223372036854775808"},
    {"Content-Length of 2^64 and more", "GET", 1,
     "HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551621\r\n\r\nabc", false, -1, "",
     "got bad content length"},
    {"Content-Length of 2^63 - 1 waits for its body", "GET", 1,
     "HTTP/1.1 200 OK\r\nContent-Length: 9223372036854775807\r\n\r\nabc", false, 1,
     "head:200 data:abc", nullptr},
    // In a response head a CR ends a line only before a LF: a header hidden behind a bare
    // CR, or a head ended by one, would read differently on the way.
    {"a bare CR inside the status line", "GET", 1, "HTTP/1.1 200 OK\rContent-Length: 1\r\n\r\nx",
     false, -1, "", "got a carriage return without a line feed in a response head."},
    {"a bare CR hides a second Location", "GET", 1,
     "HTTP/1.1 302 Found\r\nLocation: /a\rLocation: /b\r\nContent-Length: 0\r\n\r\n", false, -1, "",
     "got a carriage return without a line feed in a response head."},
    {"a CR after a lone LF", "GET", 1, "HTTP/1.1 200 OK\n\rContent-Length: 1\r\n\r\nx", false, -1,
     "", "got a carriage return without a line feed"},
    {"a bare CR ends the head", "GET", 1, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\rx", false, -1,
     "", "got a carriage return without a line feed"},
    {"a bare CR in the blank lines before the status line", "GET", 1,
     "\r\rHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx", false, -1, "",
     "got a carriage return without a line feed"},
    {"CR LF and lone LF mixed still end lines", "GET", 0,
     "HTTP/1.1 200 OK\nContent-Length: 2\r\nX-A: b\n\r\nok", false, 1, "head:200 data:ok done",
     nullptr},
    {"a CR at the end of a feed waits for its LF", "GET", 0,
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r", false, 1, "", nullptr},
    {"chunk size that is no number", "GET", 0,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false, -1, "head:200", nullptr},
    {"empty chunk-size line", "GET", 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n",
     false, -1, "head:200", nullptr},
    {"chunk size beyond 2147483647", "GET", 0,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n", false, -1, "head:200",
     "chunk size out of range, line: 80000000"},
    {"chunk size of 20 digits", "GET", 0,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffffffff\r\n", false, -1,
     "head:200", "chunk size out of range"},
    {"negative chunk size", "GET", 0, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n-5\r\n",
     false, -1, "head:200", "chunk size out of range"},
    {"chunk data not followed by its line end", "GET", 0,
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabX\r\n", false, -1,
     "head:200 data:ab", nullptr},
};

struct outcome {
    int result;
    std::string events;
};

// log receives the events; it outlives the call so that later feeds can be watched too.
outcome run_script(const script &s, bool byte_by_byte, qorl_http_data_processor_oline &p,
                   event_log &log) {
    log.attach(p);
    p.want_close = s.want_close;
    std::string m = s.method;
    EXPECT_EQ(m == "HEAD" ? p.start_http_HEAD("h", "/") : p.start_http_GET("h", "/"), 1);
    drain(p);
    const auto *bytes = reinterpret_cast<const unsigned char *>(s.input.data());
    int result = 1;
    if (byte_by_byte) {
        for (size_t i = 0; i < s.input.size() && result == 1; ++i)
            result = p.process_incoming_data(bytes + i, 1);
    } else {
        result = p.process_incoming_data(bytes, int32_t(s.input.size()));
    }
    if (s.closed_at_end)
        p.note_connection_closed();
    return {result, log.events};
}

TEST(ResponseParser, ScriptsWholeAndByteByByte) {
    for (const script &s : scripts) {
        SCOPED_TRACE(s.name);
        for (bool split : {false, true}) {
            SCOPED_TRACE(split ? "one byte per call" : "whole");
            log_capture log(log_capture::keep_level);
            qorl_http_data_processor_oline p;
            event_log events;
            outcome o = run_script(s, split, p, events);
            EXPECT_EQ(o.result, s.result);
            EXPECT_EQ(o.events, s.events);
            if (s.warning != nullptr) {
                EXPECT_EQ(log.count(s.warning), 1) << log.text();
            }
            if (s.result < 0) {
                // A failed or broken exchange accepts no further input, neither what would
                // continue a chunked body nor a new response.
                unsigned char chunks[] = "5\r\nhello\r\n0\r\n\r\n";
                EXPECT_EQ(p.process_incoming_data(chunks, sizeof chunks - 1), -1);
                unsigned char more[] = "HTTP/1.1 200 OK\r\n\r\n";
                EXPECT_EQ(p.process_incoming_data(more, sizeof more - 1), -1);
                EXPECT_EQ(events.events, s.events);
            }
        }
    }
}

// Two exchanges on one processor: what the first head told (framing, length, reason) must
// not frame or describe the second response.
TEST(ResponseParser, SecondExchangeStartsFromAFreshHead) {
    struct row {
        const char *name;
        std::string first;
        std::string second;
        bool closed_at_end; // the second body lasts until the close
        const char *events;
        const char *reason; // of the second response
    };
    const row rows[] = {
        {"chunked, then a declared length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n",
         "HTTP/1.1 200 Fine\r\nContent-Length: 5\r\n\r\nhello", false,
         "head:200 data:ab done head:200 data:hello done", "Fine"},
        {"a declared length, then a body until the close",
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.0 200 Later\r\n\r\nlonger body",
         true, "head:200 data:ab done head:200 data:longer body done", "Later"},
        {"a 404 with a length, then chunked",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\nx",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false,
         "head:404 data:x done head:200 data:abc done", "OK"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qorl_http_data_processor_oline p;
        event_log log;
        log.attach(p);
        const auto feed = [&](const std::string &bytes) {
            return p.process_incoming_data(reinterpret_cast<const unsigned char *>(bytes.data()),
                                           int32_t(bytes.size()));
        };
        ASSERT_EQ(p.start_http_GET("h", "/one"), 1);
        drain(p);
        ASSERT_EQ(feed(r.first), 1);
        ASSERT_EQ(p.start_http_GET("h", "/two"), 1);
        drain(p);
        EXPECT_EQ(feed(r.second), 1);
        if (r.closed_at_end)
            p.note_connection_closed();
        EXPECT_EQ(log.events, r.events);
        EXPECT_STREQ(p.reason_phrase, r.reason);
        EXPECT_EQ(p.in_body, 0);
    }
}

TEST(ResponseParser, OneDeliveryPerRunOfTheBuffer) {
    qorl_http_data_processor_oline p;
    event_log log;
    log.attach(p);
    p.want_close = 1;
    ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    drain(p);
    std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloEXTRA";
    // The body ends within the feed: exactly its five bytes are delivered, at once.
    EXPECT_EQ(p.process_incoming_data(reinterpret_cast<const unsigned char *>(r.data()),
                                      int32_t(r.size())),
              1);
    EXPECT_EQ(log.deliveries, 1);
    EXPECT_EQ(log.events, "head:200 data:hello done close");
    EXPECT_EQ(p.status_code, 200);
    EXPECT_EQ(p.content_length, 5);
    EXPECT_STREQ(p.reason_phrase, "OK");
    EXPECT_EQ(p.peer_version, 11);
}

TEST(ResponseParser, RefusedDataFailsTheExchange) {
    qorl_http_data_processor_oline p;
    event_log log;
    log.attach(p);
    log.refuse_data = 1;
    ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    drain(p);
    std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    EXPECT_EQ(p.process_incoming_data(reinterpret_cast<const unsigned char *>(r.data()),
                                      int32_t(r.size())),
              -1);
    EXPECT_EQ(p.failed, 1);
    EXPECT_EQ(log.events, "head:200 data:hello");
}

// Bodies past 2 GiB (delimited by the close, or in chunks) are counted without overflow.
TEST(ResponseParser, BodiesPast2GiBKeepCounting) {
    const int64_t total = (int64_t(1) << 31) + 65536 * 3;
    struct row {
        const char *name;
        std::string head;
        std::string chunk_head; // before each block of a chunked body
        const char *end;
    };
    const row rows[] = {
        {"delimited by the close", "HTTP/1.0 200 OK\r\n\r\n", "", ""},
        {"of a declared length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n", "", ""},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "10000\r\n",
         "0\r\n\r\n"},
    };
    static std::string block(65536, 'b');
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        qorl_http_data_processor_oline p;
        int64_t delivered = 0;
        p.user_data = &delivered;
        p.on_message_received = [](qorl_http_data_processor_oline *, void *) { return 1; };
        p.on_content_complete = [](qorl_http_data_processor_oline *, void *) { return 1; };
        p.on_content_data_received = [](qorl_http_data_processor_oline *, void *u,
                                        const unsigned char *, int32_t n) {
            *static_cast<int64_t *>(u) += n;
            return 1;
        };
        ASSERT_EQ(p.start_http_GET("h", "/"), 1);
        drain(p);
        auto feed = [&](const std::string &bytes) {
            return p.process_incoming_data(reinterpret_cast<const unsigned char *>(bytes.data()),
                                           int32_t(bytes.size()));
        };
        ASSERT_EQ(feed(r.head), 1);
        const std::string piece = r.chunk_head + block + (r.chunk_head.empty() ? "" : "\r\n");
        int result = 1;
        for (int64_t sent = 0; sent < total && result == 1; sent += 65536)
            result = feed(piece);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(p.body_received, total);
        EXPECT_EQ(delivered, total);
        if (r.end[0] != '\0')
            EXPECT_EQ(feed(r.end), 1);
        else
            p.note_connection_closed();
        EXPECT_EQ(p.in_body, 0);
    }
}

TEST(ResponseParser, OverlongLinesAreCutAt5999) {
    for (bool split : {false, true}) {
        SCOPED_TRACE(split ? "one byte per call" : "whole");
        qorl_http_data_processor_oline p;
        event_log log;
        log.attach(p);
        ASSERT_EQ(p.start_http_GET("h", "/"), 1);
        drain(p);
        std::string r = "HTTP/1.1 200 " + std::string(7000, 'r') +
                        "\r\nX-Junk: " + std::string(9000, 'j') + "\r\nContent-Length: 2\r\n\r\nok";
        const auto *b = reinterpret_cast<const unsigned char *>(r.data());
        int result = 1;
        if (split)
            for (size_t i = 0; i < r.size() && result == 1; ++i)
                result = p.process_incoming_data(b + i, 1);
        else
            result = p.process_incoming_data(b, int32_t(r.size()));
        EXPECT_EQ(result, 1);
        EXPECT_EQ(p.first_line.length, 5999);
        EXPECT_EQ(std::string(p.reason_phrase), std::string(255, 'r'));
        EXPECT_EQ(log.events, "head:200 data:ok done");
    }
}

// Each header the parser acts on, with the answer it gives and what it reports.
TEST(ResponseParser, HeaderLineAnswers) {
    struct row {
        const char *line;
        int answer;
        const char *warning; // text the log must show, or null for none
    };
    const row rows[] = {
        {"Content-Length: 12", header_line_accepted, nullptr},
        {"content-length: x", header_line_fatal, "got bad content length, line: content-length: x"},
        {"Content-Type: text/html; charset=utf-8", header_line_accepted, nullptr},
        {"Content-Type:", header_line_warned, "got bad content type line: Content-Type:"},
        {"Connection: keep-alive", header_line_accepted, nullptr},
        {"Connection:", header_line_warned, "got bad Connection: line: Connection:"},
        {"Expect: 100-continue;x", header_line_accepted, nullptr},
        {"Expect: tea", header_line_warned, "got bad Expect: line: Expect: tea"},
        {"Transfer-Encoding: chunked", header_line_accepted, nullptr},
        {"Transfer-Encoding:", header_line_warned,
         "got bad transfer encoding line: Transfer-Encoding:"},
        {"Host: h", header_line_accepted, nullptr},
        {"Host: elsewhere", header_line_warned, nullptr},
        {"Host:", header_line_warned, "got empty host line 'Host:'."},
        {"Cookie: a=1", header_line_accepted, nullptr},
        {"Content-Length : 3", header_line_accepted, nullptr}, // not the name: ignored
        {"X-Anything: at all", header_line_accepted, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.line);
        log_capture log(log_capture::keep_level);
        qorl_http_data_processor_oline p;
        ASSERT_EQ(p.header_line_parse("HTTP/1.1 200 OK"), header_line_accepted);
        ASSERT_EQ(p.header_line_parse("Host: h"), header_line_accepted);
        EXPECT_EQ(p.header_line_parse(r.line), r.answer);
        if (r.warning != nullptr)
            EXPECT_EQ(log.count(r.warning), 1) << log.text();
        else
            EXPECT_EQ(log.text(), "");
    }
}

// Content-Length is read as a 64-bit count; what does not fit one fails the head.
TEST(ResponseParser, ContentLengthValues) {
    struct row {
        const char *value;
        int64_t length; // -1: the line is refused
    } rows[] = {
        {"0", 0},
        {"2147483647", INT32_MAX},
        {"2147483648", int64_t(1) << 31},
        {"3000000000", 3000000000},
        {"4294967301", 4294967301},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", -1},
        {"18446744073709551621", -1},
        {"-1", -1},
        {"-2147483648", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.value);
        log_capture log(log_capture::keep_level);
        qorl_http_data_processor_oline p;
        ASSERT_EQ(p.header_line_parse("HTTP/1.1 200 OK"), header_line_accepted);
        const std::string line = std::string("Content-Length: ") + r.value;
        EXPECT_EQ(p.header_line_parse(line.c_str()),
                  r.length < 0 ? header_line_fatal : header_line_accepted);
        if (r.length >= 0) {
            EXPECT_EQ(p.content_length, r.length);
        }
    }
}

TEST(ResponseParser, VersionNumbers) {
    log_capture log(log_capture::keep_level);
    struct row {
        const char *text;
        int version;
    };
    const row rows[] = {{"HTTP/1.0", 10}, {"HTTP/1.1", 11}, {"http/1.1", 11},
                        {"HTTP/0.9", 0},  {"HTTP/2", 20},   {"HTTP/1.2", 20},
                        {"HTTP/", 20},    {"HTTP/x", 20},   {"FTP/1.0", 20}};
    for (const row &r : rows)
        EXPECT_EQ(qorl_http_data_processor_oline::try_extract_http_version_number(r.text),
                  r.version)
            << r.text;
    EXPECT_EQ(log.count("got bad http version 'FTP/1.0'."), 1);
}

} // namespace
