// The downloader against real peers: nginx, python's http.server (HTTP/1.0) and a
// scripted server for chunks, early closes, stalls and garbage.
#include "http/http_downloader.h"
#include "tests/http/http_test_util.h"
#include "tests/support/files.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "tests/support/scripted_http_server.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

const char *const host = "updates.duskmere.example";

// Collects what the downloader's callbacks report.
struct sink {
    std::string body;
    std::vector<std::pair<int32_t, int32_t>> progress;
    int refuse_after = -1; // refuse once this many bytes arrived (-1: never)

    static int data(void *u, const unsigned char *b, int32_t n) {
        auto *self = static_cast<sink *>(u);
        self->body.append(reinterpret_cast<const char *>(b), size_t(n));
        return self->refuse_after >= 0 && int(self->body.size()) > self->refuse_after ? 0 : 1;
    }
    static void progressed(void *u, int32_t received, int32_t expected) {
        static_cast<sink *>(u)->progress.emplace_back(received, expected);
    }
};

// A downloader set up for one download to the update host on a port.
struct download_fixture {
    qorl_http_downloader d;
    sink s;
    http_callback_sink body{sink::data, &s};
    bool file_left_open = false; // the file form's file was still open when download returned
    explicit download_fixture(int port, bool with_progress = true, bool callback_form = false) {
        EXPECT_EQ(d.set_connection(host, port, 0), 1);
        d.user_data = &s;
        if (with_progress)
            d.progress_callback = sink::progressed;
        if (callback_form)
            d.sink = &body;
    }
    // The file form, into a file of the test's own.
    int to_file(const char *path, const std::string &out) {
        http_file_sink file(out.c_str());
        const int result = d.download_file(host, path, &file, nullptr);
        file_left_open = file.is_open();
        return result;
    }
    int to_callback(const char *path) { return d.download_body(host, path, &body); }
};

class NginxDownloads : public ::testing::Test {
  protected:
    scratch_dir dir{"nginx-downloads"};
    std::string www = dir / "www";
    std::string large = random_bytes(6 * 1024 * 1024 + 123, 7);

    void SetUp() override {
        ASSERT_EQ(system(("mkdir -p '" + www + "/dir with space'").c_str()), 0);
        ASSERT_TRUE(write_file(www + "/small.txt", "hello from nginx\n"));
        ASSERT_TRUE(write_file(www + "/dir with space/\xc3\xbc.txt", "umlaut\n"));
        ASSERT_TRUE(write_file(www + "/large.bin", large));
        ASSERT_TRUE(write_file(www + "/empty.txt", ""));
    }
};

TEST_F(NginxDownloads, FilesErrorsAndTheCallbackForm) {
    // Opens the debug log before the descriptors are counted.
    log_capture log(log_capture::keep_level);
    const int fds = count_open_descriptors();
    {
        nginx_server nginx(www, 80);
        ASSERT_TRUE(nginx.running()) << nginx.error_log();
        struct row {
            const char *path;
            int result;
            std::string body; // expected file content
        };
        const row rows[] = {
            {"/small.txt", 1, "hello from nginx\n"},
            {"/dir with space/\xc3\xbc.txt", 1, "umlaut\n"},
            {"/empty.txt", 1, ""},
            {"/large.bin", 1, large},
            {"/missing.txt", 0, "previous content"},
            {"/dir with space", 0, "previous content"}, // a 301 is not followed
        };
        for (const row &r : rows) {
            SCOPED_TRACE(r.path);
            std::string out = dir / "out.bin";
            ASSERT_TRUE(write_file(out, "previous content"));
            download_fixture f(80);
            EXPECT_EQ(f.to_file(r.path, out), r.result);
            EXPECT_FALSE(f.file_left_open);
            EXPECT_TRUE(read_file(out) == r.body);
            EXPECT_EQ(f.d.socket.state, tcp_state_unconnected);
            if (r.result == 1 && !r.body.empty()) {
                int32_t size = int32_t(r.body.size());
                ASSERT_FALSE(f.s.progress.empty());
                EXPECT_EQ(f.s.progress.front(), std::make_pair(int32_t(0), size));
                EXPECT_EQ(f.s.progress.back(), std::make_pair(size, size));
            }
        }
        // The escaped path reached the server as escaped.
        EXPECT_NE(read_file(nginx.access_log_path())
                      .find("\"GET /dir%20with%20space/%c3%bc.txt HTTP/1.1\" 200"),
                  std::string::npos);

        // Callback form: the body arrives in order through the data callback.
        download_fixture cb(80, true, true);
        EXPECT_EQ(cb.to_callback("/large.bin"), 1);
        EXPECT_TRUE(cb.s.body == large);
        download_fixture refused(80, false, true);
        refused.s.refuse_after = 100000;
        EXPECT_EQ(refused.to_callback("/large.bin"), 0);
        EXPECT_TRUE(log.contains("Error in qorl_http_downloader::download(), http data fetch "
                                 "failed."));
        download_fixture missing(80, false, true);
        EXPECT_EQ(missing.to_callback("/missing.txt"), 0);
        EXPECT_TRUE(log.contains("Warning in qorl_http_downloader::callback_message_received(), "
                                 "download failed in callback mode."));
    }
    EXPECT_EQ(count_open_descriptors(), fds);
}

TEST_F(NginxDownloads, PythonHttpServerSpeaksHttp10) {
    const int fds = count_open_descriptors();
    {
        background_process python({"/usr/bin/python3", "-m", "http.server", "8000", "--bind",
                                   "127.0.0.1", "--directory", www},
                                  {}, dir / "python.log");
        ASSERT_TRUE(wait_for_local_port(8000, 10000)) << read_file(dir / "python.log");
        std::string out = dir / "py.bin";
        download_fixture f(8000);
        EXPECT_EQ(f.d.download(host, "/large.bin", out.c_str()), 1);
        EXPECT_TRUE(read_file(out) == large);
        download_fixture missing(8000);
        EXPECT_EQ(missing.d.download(host, "/nothing-here", out.c_str()), 0);
        EXPECT_TRUE(read_file(out) == large);
        EXPECT_NE(read_file(dir / "python.log").find("\"GET /large.bin HTTP/1.1\" 200"),
                  std::string::npos);
    }
    EXPECT_EQ(count_open_descriptors(), fds);
}

struct scripted_case {
    const char *name;
    std::vector<scripted_http_server::step> steps;
    int hold_ms;
    bool with_progress;
    int result;
    const char *file; // expected content; null: the file must not exist
    const char *message;
    std::pair<int32_t, int32_t> last_progress = {-2, -2}; // {-2,-2}: not checked
    int64_t max_body_size = -1;
    int32_t min_bytes_per_second = 0; // 0: no minimum rate
    int outcome = -1;                 // the download's outcome; -1: not checked
    int keep_cut_body = -1;           // -1: as with_progress, which the fetch sets with it
};

// Each case against its own scripted server, with the stall limit shrunk to 600 ms and a
// rate window of 400 ms.
template <size_t N> void run_scripted_cases(const scripted_case (&cases)[N]) {
    scratch_dir dir("scripted");
    for (const scripted_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = dir / "out.bin";
        unlink(out.c_str());
        log_capture log(log_capture::keep_level);
        const int fds = count_open_descriptors();
        {
            scripted_http_server server(c.steps, c.hold_ms);
            download_fixture f(server.port(), c.with_progress);
            f.d.limits.stall_timeout_ms = 600;
            f.d.limits.rate_window_ms = 400;
            f.d.limits.min_bytes_per_second = c.min_bytes_per_second;
            f.d.max_body_size = c.max_body_size;
            f.d.keep_cut_body = c.keep_cut_body != -1 ? c.keep_cut_body : c.with_progress;
            EXPECT_EQ(f.to_file("/file", out), c.result);
            EXPECT_FALSE(f.file_left_open);
            EXPECT_EQ(server.request(), "GET /file HTTP/1.1\r\nHost: updates.duskmere.example\r\n"
                                        "Content-Length: 0\r\nAccept-Encoding: identity\r\n"
                                        "Connection: close\r\n\r\n");
            if (c.outcome != -1) {
                EXPECT_EQ(f.d.outcome, c.outcome);
            }
            if (c.last_progress.first != -2) {
                ASSERT_FALSE(f.s.progress.empty());
                EXPECT_EQ(f.s.progress.back(), c.last_progress);
            }
        }
        EXPECT_EQ(count_open_descriptors(), fds);
        if (c.file == nullptr) {
            EXPECT_FALSE(file_exists(out));
        } else {
            EXPECT_EQ(read_file(out), c.file);
        }
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << log.text();
        }
    }
}

// Steps that send text one byte at a time, pause_ms before each.
std::vector<scripted_http_server::step> dripped(const std::string &text, int pause_ms) {
    std::vector<scripted_http_server::step> steps;
    for (char c : text)
        steps.push_back({std::string(1, c), pause_ms});
    return steps;
}

std::string repeated(const std::string &text, int times) {
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

TEST(ScriptedDownloads, WhatRealServersRarelyDo) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    std::vector<scripted_http_server::step> slow = {{ok + "Content-Length: 10\r\n\r\n", 0}};
    for (int i = 0; i < 10; ++i)
        slow.push_back({std::string(1, char('0' + i)), 150});
    const scripted_case cases[] = {
        {"chunked body",
         {{chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 0}},
         0,
         true,
         1,
         "hello world",
         nullptr},
        {"chunked body in pieces",
         {{chunked + "5\r", 0}, {"\nhel", 50}, {"lo\r\n0\r", 50}, {"\n\r\n", 50}},
         0,
         true,
         1,
         "hello",
         nullptr},
        {"body delimited by the close",
         {{"HTTP/1.0 200 OK\r\n\r\nuntil close", 0}},
         0,
         true,
         1,
         "until close",
         nullptr},
        {"empty body delimited by the close",
         {{"HTTP/1.0 200 OK\r\n\r\n", 0}},
         0,
         true,
         1,
         "",
         nullptr},
        {"100 before the 200",
         {{"HTTP/1.1 100 Continue\r\n\r\n", 0}, {ok + "Content-Length: 2\r\n\r\nok", 30}},
         0,
         true,
         1,
         "ok",
         nullptr},
        {"close before the declared length",
         {{ok + "Content-Length: 10\r\n\r\nabc", 0}},
         0,
         true,
         0,
         "abc",
         "connection closed before all data arrived.",
         {3, 10}},
        // A length past 4 GiB is told to the progress as the most it can show, not as
        // what its low 32 bits say.
        {"close long before a declared length past 4 GiB",
         {{ok + "Content-Length: 4294967301\r\n\r\nabc", 0}},
         0,
         true,
         0,
         "abc",
         "connection closed before all data arrived.",
         {3, INT32_MAX}},
        {"a Content-Length of 2^63",
         {{ok + "Content-Length: 9223372036854775808\r\n\r\nabc", 0}},
         0,
         true,
         0,
         nullptr,
         "http data fetch failed."},
        {"close inside a chunk",
         {{chunked + "5\r\nhel", 0}},
         0,
         true,
         0,
         "hel",
         "connection closed before all data arrived."},
        {"close before any response",
         {},
         0,
         true,
         0,
         nullptr,
         "connection closed before all data arrived."},
        {"stall with progress callback keeps the file",
         {{ok + "Content-Length: 10\r\n\r\nabc", 0}},
         5000,
         true,
         0,
         "abc",
         "blocking read failed, not all bytes read.",
         {3, 10}},
        {"stall without progress callback deletes the file",
         {{ok + "Content-Length: 10\r\n\r\nabc", 0}},
         5000,
         false,
         0,
         nullptr,
         "blocking read failed, unknown file state.  Deleting file."},
        {"stall before any response", {}, 5000, false, 0, nullptr, "no data arrived for too long"},
        {"slow but steady is never cut off", slow, 0, true, 1, "0123456789", nullptr},
        {"junk after a complete body is ignored",
         {{ok + "Content-Length: 2\r\n\r\nokJUNK LINE\r\n\r\n", 0}},
         0,
         true,
         1,
         "ok",
         nullptr},
        {"garbage",
         {{"\x16\x03\x01garbage\r\n\r\n", 0}},
         0,
         true,
         0,
         nullptr,
         "http data fetch failed."},
        {"server error",
         {{"HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\noops", 0}},
         0,
         true,
         0,
         nullptr,
         "download failed for file '"},
        // A reset that follows a whole body must not fail the download: the body's end
        // ends the exchange, and what the connection does afterwards is not read.
        {"reset after a whole sized body",
         {{ok + "Content-Length: 5\r\n\r\nhello", 0}, {"", 200, true}},
         0,
         false,
         1,
         "hello",
         nullptr},
        {"reset right behind a whole sized body",
         {{ok + "Content-Length: 5\r\n\r\nhello", 0, true}},
         0,
         true,
         1,
         "hello",
         nullptr,
         {5, 5}},
        {"reset after a whole chunked body",
         {{chunked + "5\r\nhello\r\n0\r\n\r\n", 0}, {"", 200, true}},
         0,
         false,
         1,
         "hello",
         nullptr},
        {"bad chunk size",
         {{chunked + "7fffffffffff\r\n", 0}},
         0,
         true,
         0,
         "",
         "chunk size out of range"},
    };
    run_scripted_cases(cases);
}

// A body cut by a stall is kept for a resume when the owner asks for it, and removed
// otherwise, whether or not anyone watches the progress.
TEST(ScriptedDownloads, TheKeepFlagAloneDecidesWhetherACutBodyStays) {
    const std::vector<scripted_http_server::step> cut = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 0}};
    const char *const kept = "blocking read failed, not all bytes read.";
    const char *const deleted = "blocking read failed, unknown file state.  Deleting file.";
    const scripted_case cases[] = {
        {"kept, progress watched", cut, 5000, true, 0, "abc", kept, {3, 10}, -1, 0, -1, 1},
        {"kept, no progress", cut, 5000, false, 0, "abc", kept, {-2, -2}, -1, 0, -1, 1},
        {"not kept, progress watched", cut, 5000, true, 0, nullptr, deleted, {3, 10}, -1, 0, -1, 0},
        {"not kept, no progress", cut, 5000, false, 0, nullptr, deleted, {-2, -2}, -1, 0, -1, 0},
    };
    run_scripted_cases(cases);
}

// Servers that would hold the download forever or fill the disk: each is cut off, by
// the head's deadline, the count of interim responses, the minimum rate or the size
// the caller expects, and the cut is told in the log.
TEST(ScriptedDownloads, HostileServersAreCutOff) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    std::vector<scripted_http_server::step> slow_body = {{ok + "Content-Length: 100\r\n\r\n", 0}};
    for (int i = 0; i < 20; ++i)
        slow_body.push_back({"x", 100});
    std::vector<scripted_http_server::step> past_size = {{"HTTP/1.0 200 OK\r\n\r\n12345", 0},
                                                         {"6789", 100}};
    const scripted_case cases[] = {
        {"head dripped a byte at a time, never stalling",
         dripped(ok + "Content-Length: 2\r\n\r\nok", 100), 0, true, 0, nullptr,
         "the response head did not arrive in time, giving up."},
        {"interim responses without end",
         {{repeated(interim, 1000), 0}},
         5000,
         true,
         0,
         nullptr,
         "too many interim responses."},
        {"five interim responses are accepted",
         {{repeated(interim, 5) + ok + "Content-Length: 2\r\n\r\nok", 0}},
         0,
         true,
         1,
         "ok",
         nullptr},
        {"six are not",
         {{repeated(interim, 6) + ok + "Content-Length: 2\r\n\r\nok", 0}},
         0,
         true,
         0,
         nullptr,
         "too many interim responses."},
        {"body below the minimum rate",
         slow_body,
         0,
         false,
         0,
         nullptr,
         "data arrived too slowly for too long, giving up.",
         {-2, -2},
         -1,
         1000},
        {"Content-Length above the expected size",
         {{ok + "Content-Length: 10\r\n\r\n0123456789", 0}},
         5000,
         true,
         0,
         nullptr,
         "the response is larger than expected.  Aborting download.",
         {-2, -2},
         9},
        {"body without length stops where it passes the expected size",
         past_size,
         5000,
         true,
         0,
         "12345",
         "more data than expected.  Aborting download.",
         {5, -1},
         8},
        {"chunked body past the expected size",
         {{ok + "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n", 0}},
         5000,
         true,
         0,
         "abcd",
         "more data than expected.  Aborting download.",
         {4, -1},
         7},
        {"body of exactly the expected size",
         {{ok + "Content-Length: 8\r\n\r\n01234567", 0}},
         0,
         true,
         1,
         "01234567",
         nullptr,
         {8, 8},
         8},
    };
    run_scripted_cases(cases);
}

// A body of no declared length ends where the server ends it; short of the size the file is
// listed with, that end is a cut (the part stays for a resume), not a whole file. A body of
// a declared length is what the server says the file is.
TEST(ScriptedDownloads, BodyEndingBeforeTheListedSize) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const char *const short_line = "the body ended before the promised size.";
    const scripted_case cases[] = {
        {"delimited by the close, short",
         {{"HTTP/1.0 200 OK\r\n\r\nuntil", 0}},
         0,
         true,
         0,
         "until",
         short_line,
         {5, -1},
         10,
         0,
         download_cut},
        {"delimited by the close, whole",
         {{"HTTP/1.0 200 OK\r\n\r\nuntil", 0}},
         0,
         true,
         1,
         "until",
         nullptr,
         {5, -1},
         5,
         0,
         download_complete},
        {"last chunk early",
         {{chunked + "5\r\nhello\r\n0\r\n\r\n", 0}},
         0,
         true,
         0,
         "hello",
         short_line,
         {5, -1},
         11,
         0,
         download_cut},
        {"last chunk at the listed size",
         {{chunked + "5\r\nhello\r\n0\r\n\r\n", 0}},
         0,
         true,
         1,
         "hello",
         nullptr,
         {5, -1},
         5,
         0,
         download_complete},
        {"declared length below the listed size",
         {{ok + "Content-Length: 3\r\n\r\nabc", 0}},
         0,
         true,
         1,
         "abc",
         nullptr,
         {3, 3},
         10,
         0,
         download_complete},
    };
    run_scripted_cases(cases);
}

// Counting past 2 GiB: the body count is 64-bit; the progress callback, whose type is
// 32-bit, is told INT32_MAX from there on instead of a wrapped negative count.
TEST(DownloaderCounters, Past2GiB) {
    download_fixture f(80, true, true);
    f.d.received_size = INT32_MAX - 10;
    unsigned char bytes[100] = {};
    EXPECT_EQ(qorl_http_downloader::callback_content_data_received(nullptr, &f.d, bytes, 100), 1);
    EXPECT_EQ(f.d.received_size, int64_t(INT32_MAX) + 90);
    ASSERT_FALSE(f.s.progress.empty());
    EXPECT_EQ(f.s.progress.back(), std::make_pair(int32_t(INT32_MAX), int32_t(-1)));
    // The size limit is checked in 64 bits as well.
    f.d.max_body_size = int64_t(INT32_MAX) + 100;
    EXPECT_EQ(qorl_http_downloader::callback_content_data_received(nullptr, &f.d, bytes, 11), 0);
    EXPECT_EQ(qorl_http_downloader::callback_content_data_received(nullptr, &f.d, bytes, 10), 1);
}

// The response is fine but its body has nowhere to go: the download fails, and neither the
// output file nor the connection stays open.
TEST(ScriptedDownloads, OutputFileThatCannotBeWritten) {
    struct row {
        const char *what;
        const char *destination; // /dev/full takes the open and refuses every write
        const char *message;
    };
    const row rows[] = {
        {"folder missing", "/nonexistent-folder/out.bin", "unable to open output file"},
        {"disk full", "/dev/full", "unable to write all data to disk.  Bailing."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        log_capture log(log_capture::keep_level);
        const int fds = count_open_descriptors();
        {
            scripted_http_server server({{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0}});
            download_fixture f(server.port());
            EXPECT_EQ(f.to_file("/file", r.destination), 0);
            EXPECT_FALSE(f.file_left_open);
            EXPECT_EQ(f.d.socket.state, tcp_state_unconnected);
        }
        EXPECT_EQ(count_open_descriptors(), fds);
        EXPECT_TRUE(log.contains(r.message)) << log.text();
    }
}

// A stage in front of the file that notes what it hears, a run of writes as one "write",
// and with stop_at >= 0 stops the write that would pass that many body bytes.
struct chain_log : http_body_sink {
    std::string events;
    int64_t seen = 0;
    int64_t stop_at = -1;

    explicit chain_log(http_body_sink *next_link) : http_body_sink(next_link) {}
    int begin(int64_t offset) override {
        events += "begin " + std::to_string(offset) + ";";
        return http_body_sink::begin(offset);
    }
    int write(const unsigned char *bytes, int32_t count) override {
        if (stop_at >= 0 && seen + count > stop_at) {
            events += "stop;";
            return 0;
        }
        seen += count;
        if (events.size() < 6 || events.compare(events.size() - 6, 6, "write;") != 0)
            events += "write;";
        return http_body_sink::write(bytes, count);
    }
    int end(http_body_verdict verdict) override {
        const char *names[] = {"complete", "failed", "cut"};
        events += std::string("end ") + names[verdict] + ";";
        return http_body_sink::end(verdict);
    }
};

// Each body is begun once its head is accepted, before any byte (so a note or a hash is
// ready for the first), and ended once, with how it ended; an answer with no body for the
// file begins nothing. A stage that stops a write stops the download there: nothing more
// reaches the file, and the refused bytes are not told as progress.
TEST(ScriptedDownloads, TheChainHearsEachBodyOnce) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct row {
        const char *what;
        std::string answer;
        int64_t stop_at;
        int result;
        const char *events;
        const char *file; // null: not made
        std::pair<int32_t, int32_t> last_progress;
    };
    const row rows[] = {
        {"whole",
         ok + "Content-Length: 5\r\n\r\nhello",
         -1,
         1,
         "begin 0;write;end complete;",
         "hello",
         {5, 5}},
        {"empty", ok + "Content-Length: 0\r\n\r\n", -1, 1, "begin 0;end complete;", "", {-1, -1}},
        {"cut",
         ok + "Content-Length: 10\r\n\r\nhello",
         -1,
         0,
         "begin 0;write;end cut;",
         "hello",
         {5, 10}},
        {"not found",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!",
         -1,
         0,
         "",
         nullptr,
         {-1, -1}},
        {"longer than listed", ok + "Content-Length: 50\r\n\r\n", -1, 0, "", nullptr, {-1, -1}},
        {"stopped by a stage",
         ok + "Content-Length: 5\r\n\r\nhello",
         0,
         0,
         "begin 0;stop;end failed;",
         "",
         {0, 5}},
    };
    scratch_dir dir("chain");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string out = dir / "out.bin";
        unlink(out.c_str());
        scripted_http_server server({{r.answer, 0}});
        download_fixture f(server.port());
        f.d.max_body_size = 20;
        http_file_sink file(out.c_str());
        chain_log log(&file);
        log.stop_at = r.stop_at;
        EXPECT_EQ(f.d.download_file(host, "/file", &file, &log), r.result);
        EXPECT_EQ(log.events, r.events);
        EXPECT_FALSE(file.is_open());
        if (r.file == nullptr) {
            EXPECT_FALSE(file_exists(out));
        } else {
            EXPECT_EQ(read_file(out), r.file);
        }
        if (r.last_progress.first == -1) {
            EXPECT_TRUE(f.s.progress.empty());
        } else {
            ASSERT_FALSE(f.s.progress.empty());
            EXPECT_EQ(f.s.progress.back(), r.last_progress);
        }
    }
}

TEST(DownloaderRefusals, ArgumentsConnectAndResolve) {
    log_capture log(log_capture::keep_level);
    const int fds = count_open_descriptors();
    {
        qorl_http_downloader d;
        EXPECT_EQ(d.download(nullptr, "/", "x"), 0);
        EXPECT_EQ(d.download(host, nullptr, "x"), 0);
        EXPECT_EQ(d.download(host, "/", nullptr), 0);
        EXPECT_EQ(d.download_body(host, "/", nullptr), 0);
        EXPECT_EQ(d.download_file(host, "/", nullptr, nullptr), 0);
        EXPECT_EQ(d.set_connection(nullptr, 80, 0), 0);
        for (const char *m :
             {"Error in qorl_http_downloader::download(), NULL host.",
              "Error in qorl_http_downloader::download(), NULL path.",
              "Error in qorl_http_downloader::download(), NULL destination file name.",
              "Error in qorl_http_downloader::download(), NULL destination file name and NULL "
              "download data callback.",
              "Error in qorl_http_downloader::set_connection(), NULL host name."})
            EXPECT_TRUE(log.contains(m)) << m;

        // Nothing listens on this port: the connect fails.
        qorl_http_downloader refused;
        ASSERT_EQ(refused.set_connection("127.0.0.1", 9, 0), 1);
        scratch_dir dir("refused");
        EXPECT_EQ(refused.download(host, "/", (dir / "x").c_str()), 0);
        EXPECT_TRUE(log.contains("Error in qorl_http_downloader::download(), connect failed."));
        EXPECT_FALSE(file_exists(dir / "x"));
        // A name that does not resolve leaves no address: the download is refused and
        // nothing reaches this machine's port 80, where a zero address would connect.
        const int local80 = listen_on_loopback(80, 4, SOCK_CLOEXEC | SOCK_NONBLOCK, nullptr);
        ASSERT_GE(local80, 0);
        qorl_http_downloader unknown;
        EXPECT_EQ(unknown.set_connection("no-such-host.invalid", 80, 0), 0);
        EXPECT_EQ(unknown.address.sin_addr.s_addr, 0u);
        EXPECT_TRUE(log.contains("Error in qorl_http_downloader::set_connection(), unable to "
                                 "resolve host 'no-such-host.invalid'."));
        EXPECT_EQ(unknown.download("no-such-host.invalid", "/", (dir / "x").c_str()), 0);
        EXPECT_TRUE(log.contains("Error in qorl_http_downloader::run(), no address for the "
                                 "host, nothing requested."));
        // After a good address, a failed lookup forgets it too.
        qorl_http_downloader fresh;
        EXPECT_EQ(fresh.download(host, "/", (dir / "x").c_str()), 0);
        EXPECT_EQ(unknown.set_connection(host, 80, 0), 1);
        EXPECT_EQ(unknown.address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(unknown.set_connection("no-such-host.invalid", 80, 0), 0);
        EXPECT_EQ(unknown.download("no-such-host.invalid", "/", (dir / "x").c_str()), 0);
        EXPECT_EQ(accept(local80, nullptr, nullptr), -1);
        EXPECT_FALSE(file_exists(dir / "x"));
        close(local80);
    }
    EXPECT_EQ(count_open_descriptors(), fds);

    struct row {
        const char *text;
        int dotted;
    };
    const row rows[] = {{"10.0.0.1", 1}, {"127.0.0.1", 1}, {"255.255.255.255", 1},
                        {"1.2.3", 0},    {"256.1.1.1", 0}, {"1.2.3.4.5", 0},
                        {"1..2.3", 0},   {"a.b.c.d", 0},   {"0001.2.3.4", 1},
                        {"1.2.3.4x", 0}, {"", 0},          {"1234.1.1.1", 0}};
    for (const row &r : rows)
        EXPECT_EQ(qorl_http_downloader::is_dotted_ipv4(r.text), r.dotted) << r.text;
    sockaddr_in a{};
    EXPECT_EQ(qorl_http_downloader::resolve_host_address("10.0.0.1", &a), 1);
    EXPECT_EQ(a.sin_addr.s_addr, inet_addr("10.0.0.1"));
    EXPECT_EQ(a.sin_family, AF_INET);
}

} // namespace
