// The fetch layer against scripted servers: resumed and retried downloads, the side note,
// redirects and mirrors, and the Location parser they rest on.
#include "http/http_fetch.h"
#include "tests/support/answer_sequence_server.h"
#include "tests/http/http_test_util.h"
#include "tests/support/files.h"
#include "tests/support/nginx.h"
#include "tests/support/process.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace scripted_answers;

bool contains(const std::string &text, const std::string &part) {
    return text.find(part) != std::string::npos;
}

// A stage in front of the file: the file's byte stream as a hash there would see it.
struct byte_watch : http_body_sink {
    std::string stream;
    int64_t body_at = 0; // where the body began, at the last begin

    explicit byte_watch(http_body_sink *next_link) : http_body_sink(next_link) {}
    int begin(int64_t offset) override {
        stream.clear(); // a file that starts over or is resumed is seen from its start
        body_at = offset;
        return http_body_sink::begin(offset);
    }
    int kept(const unsigned char *b, int32_t n) override {
        stream.append(reinterpret_cast<const char *>(b), size_t(n));
        return http_body_sink::kept(b, n);
    }
    int write(const unsigned char *b, int32_t n) override {
        if (int64_t(stream.size()) < body_at)
            return 0; // the kept part did not come first: the hash would be wrong
        stream.append(reinterpret_cast<const char *>(b), size_t(n));
        return http_body_sink::write(b, n);
    }
    int wants_kept() const override { return 1; }
};

// Collects what the fetch reports: the progress and the console lines.
struct observer {
    std::vector<std::string> lines;
    int32_t last_progress = -1;
    bool progress_went_back = false;

    static void progress(void *u, int32_t received, int32_t) {
        auto *self = static_cast<observer *>(u);
        self->progress_went_back = self->progress_went_back || received < self->last_progress;
        self->last_progress = received;
    }
    static void line(void *u, const char *text) {
        static_cast<observer *>(u)->lines.push_back(text);
    }
    bool said(const std::string &part) const {
        for (const std::string &l : lines)
            if (contains(l, part))
                return true;
        return false;
    }
};

constexpr int short_waits[] = {10, 20, 40, 80};
const char identity[] = "name img\nsize 10000\nhash abc";

// A fetch of one file into a scratch folder, with a note and short waits.
struct fetch_fixture {
    scratch_dir dir{"fetch"};
    std::string out = dir / "download.tmp";
    std::string note = out + ".note";
    observer seen;
    http_file_sink file{out.c_str()};
    byte_watch watch{&file};
    qorl_http_fetch f;

    explicit fetch_fixture(int64_t size) {
        f.max_body_size = size;
        f.limits.stall_timeout_ms = 800;
        f.retry_waits_ms = short_waits;
        f.note_path = note.c_str();
        f.note_identity = identity;
        f.user_data = &seen;
        f.progress_callback = observer::progress;
        f.message_callback = observer::line;
        f.message_context = &seen;
    }
    // A run of this one fetch, bounded by run_base_ms (none when negative) from its start.
    int64_t run_base_ms = -1;
    int run(int port, const std::string &hosts = "127.0.0.1") {
        f.port = port;
        http_run own(hosts.c_str(), port);
        if (run_base_ms >= 0)
            own.set_deadline(run_base_ms, 1 << 30);
        return run_in(own);
    }
    // One fetch of a run shared with others.
    int run_in(http_run &shared) { return f.fetch_file(shared, "/img", &file, &watch); }
    // Fetches from a server giving these answers; the requests it received.
    std::vector<std::string> run_against(const std::vector<script> &answers, int result,
                                         long *body_bytes_sent = nullptr) {
        answer_sequence_server server(answers);
        EXPECT_TRUE(server.running());
        EXPECT_EQ(run(server.port()), result);
        server.stop();
        if (body_bytes_sent != nullptr)
            *body_bytes_sent = server.body_bytes_sent();
        return server.requests();
    }
};

// Makes entry the run's first choice, as a fetch it served would.
void prefer(http_run &run, const char *entry) {
    struct served_by : http_host_attempt {
        const char *entry;
        int try_host(const http_host &host, const http_host *) override {
            return strcmp(host.entry, entry) == 0 ? 1 : 0;
        }
        void host_failed(const http_host &, const http_host *) override {}
    } attempt;
    attempt.entry = entry;
    ASSERT_EQ(run.each_host(attempt), 1);
}

// The entry of the run's first choice, or "" for none.
const char *preferred(const http_run &run) {
    return run.preferred_host() != nullptr ? run.preferred_host()->entry : "";
}

TEST(Location, AbsoluteRelativeAndRefused) {
    http_target current;
    snprintf(current.host, sizeof current.host, "%s", "updates.duskmere.example");
    current.port = 8080;
    current.path.assign("/downloads/korvix_v3/img?x=1");
    struct row {
        const char *location;
        bool followed;
        const char *host;
        int port;
        const char *path;
    } rows[] = {
        {"http://127.0.0.2/a/b", true, "127.0.0.2", 80, "/a/b"},
        {"HTTP://Edge.example:81/a?q=1#frag", true, "Edge.example", 81, "/a?q=1"},
        {"http://edge.example", true, "edge.example", 80, "/"},
        {"http://edge.example?q", true, "edge.example", 80, "/?q"},
        {"//edge.example/x", true, "edge.example", 80, "/x"},
        {"/other/img", true, "updates.duskmere.example", 8080, "/other/img"},
        {"img2", true, "updates.duskmere.example", 8080, "/downloads/korvix_v3/img2"},
        {"../up", true, "updates.duskmere.example", 8080, "/downloads/korvix_v3/../up"},
        {"https://edge.example/a", true, "edge.example", 443, "/a"},
        {"ftp://edge.example/a", false, "", 0, ""},
        {"javascript:alert(1)", false, "", 0, ""},
        {"http://user@edge.example/a", false, "", 0, ""},
        {"http://[::1]/a", true, "::1", 80, "/a"},
        {"https://[2001:db8::1]:8443", true, "2001:db8::1", 8443, "/"},
        {"http://[edge.example]/a", false, "", 0, ""},
        {"http://edge.example:0/a", false, "", 0, ""},
        {"http://edge.example:65536/a", false, "", 0, ""},
        {"http://edge.example:80x/a", false, "", 0, ""},
        {"http:///a", false, "", 0, ""},
        {"/a b", false, "", 0, ""},
        {"/a\x01", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const row &r : rows) {
        http_target next;
        const char *why = http_follow_location(r.location, current, &next);
        EXPECT_EQ(why == nullptr, r.followed) << r.location << ": " << (why ? why : "");
        if (why == nullptr && r.followed) {
            EXPECT_STREQ(next.host, r.host) << r.location;
            EXPECT_EQ(next.port, r.port) << r.location;
            EXPECT_STREQ(next.path.text, r.path) << r.location;
        }
    }
    http_target next;
    EXPECT_NE(http_follow_location(std::string(7000, '/').c_str(), current, &next), nullptr);
    EXPECT_NE(http_follow_location(nullptr, current, &next), nullptr);
}

// One download over several connections: what each answer does to the file.
TEST(ResumedDownloads, EachAnswerToTheRangeRequest) {
    const std::string body = random_bytes(10000, 3);
    const std::string other = random_bytes(10000, 4);
    struct row {
        std::string what;
        std::vector<script> answers;
        int result;
        std::string file;      // the file's content afterwards
        std::string range;     // the second request's Range line ("" when it must have none)
        std::string line = ""; // a console line that must be said ("" when none)
    };
    std::vector<row> rows;
    for (size_t cut : {3000, 6000, 9900})
        rows.push_back({"cut at " + std::to_string(cut / 100) + " %, then the rest",
                        {cut_at(body, cut), rest_from(body, cut)},
                        1,
                        body,
                        "Range: bytes=" + std::to_string(cut) + "-\r\nIf-Range: \"v1\"\r\n"});
    rows.push_back({"reset, then the rest",
                    {cut_at(body, 4000, true), rest_from(body, 4000)},
                    1,
                    body,
                    "Range: bytes=4000-\r\n"});
    rows.push_back({"the range ignored: the whole file again",
                    {cut_at(body, 5000), whole(body)},
                    1,
                    body,
                    "Range: bytes=5000-\r\n",
                    "The server sent the whole file instead of the rest, starting over."});
    rows.push_back({"a new version (another ETag) instead of the rest",
                    {cut_at(body, 5000), whole(other, "\"v2\"")},
                    1,
                    other,
                    "If-Range: \"v1\"\r\n"});
    rows.push_back({"Last-Modified stands in for a missing ETag",
                    {cut_at(body, 5000, false, "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT\r\n"),
                     rest_from(body, 5000)},
                    1,
                    body,
                    "If-Range: Sat, 12 Dec 2026 10:00:00 GMT\r\n"});
    rows.push_back({"a validator that cannot go back in a header line counts as none",
                    {cut_at(body, 5000, false, "ETag: \"v\x01\"\r\n"), whole(body)},
                    1,
                    body,
                    ""});
    rows.push_back({"no validator: the second request starts over",
                    {cut_at(body, 5000, false, ""), whole(body)},
                    1,
                    body,
                    ""});
    // A 206 that does not continue the part (a server ignoring If-Range, or one that
    // miscounts) throws the part away, and the file starts over in the same run.
    const std::string over = "The server's answer does not continue the partial file, "
                             "starting over.";
    rows.push_back({"a 206 from another start",
                    {cut_at(body, 5000), rest_from(body, 4000), whole(body)},
                    1,
                    body,
                    "Range: bytes=5000-\r\n",
                    over});
    rows.push_back(
        {"a 206 whose range runs past the listed size",
         {cut_at(body, 5000), rest_from(body, 5000, "bytes 5000-10000/10001"), whole(body)},
         1,
         body,
         "Range: bytes=5000-\r\n",
         over});
    rows.push_back(
        {"a 206 longer than the rest",
         {cut_at(body, 5000),
          {{head(206, "Content-Range: bytes 5000-9999/10000\r\n") + body.substr(5000) + "garbage",
            0}}},
         0,
         "",
         "Range: bytes=5000-\r\n"});
    rows.push_back(
        {"a 206 of another version (another ETag) to a server ignoring If-Range",
         {cut_at(body, 5000),
          {{head(206, length(5000) + "Content-Range: bytes 5000-9999/10000\r\nETag: \"v2\"\r\n") +
                other.substr(5000),
            0}},
          whole(other, "\"v2\"")},
         1,
         other,
         "If-Range: \"v1\"\r\n",
         over});
    rows.push_back(
        {"a 206 without a Content-Range",
         {cut_at(body, 5000), {{head(206, length(5000)) + body.substr(5000), 0}}, whole(body)},
         1,
         body,
         "Range: bytes=5000-\r\n",
         over});
    // A 206 of no declared length that the server closes early is a cut like any other.
    rows.push_back({"a 206 that ends before its Content-Range, then the rest",
                    {cut_at(body, 5000),
                     {{head(206, "ETag: \"v1\"\r\nContent-Range: bytes 5000-9999/10000\r\n") +
                           body.substr(5000, 3000),
                       0}},
                     rest_from(body, 8000)},
                    1,
                    body,
                    "Range: bytes=5000-\r\n",
                    "Connection lost at 80.0 %, resuming."});
    rows.push_back({"a 416 to the range",
                    {cut_at(body, 5000), {{head(416, length(0)), 0}}},
                    0,
                    "",
                    "Range: bytes=5000-\r\n"});
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fetch_fixture fx(int64_t(body.size()));
        long sent = 0;
        const std::vector<std::string> requests = fx.run_against(r.answers, r.result, &sent);
        ASSERT_EQ(requests.size(), r.answers.size());
        // The first request is the plain one; only the second asks for a range.
        EXPECT_EQ(requests[0], "GET /img HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fx.f.port) +
                                   "\r\nContent-Length: 0\r\n"
                                   "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
        if (r.range.empty())
            EXPECT_FALSE(contains(requests[1], "Range")) << requests[1];
        else
            EXPECT_TRUE(contains(requests[1], r.range)) << requests[1];
        // A file that starts over asks for the whole of it again.
        if (requests.size() == 3 && r.line == over) {
            EXPECT_FALSE(contains(requests[2], "Range")) << requests[2];
        }
        if (!r.line.empty()) {
            EXPECT_TRUE(fx.seen.said(r.line)) << r.line;
        }
        EXPECT_EQ(read_file(fx.out), r.file);
        EXPECT_FALSE(file_exists(fx.note)) << read_file(fx.note);
        if (r.result == 1) {
            // Every byte of the file passed the stage in front of the file once, in order.
            EXPECT_EQ(fx.watch.stream, r.file);
            EXPECT_FALSE(fx.seen.progress_went_back);
            EXPECT_TRUE(fx.seen.said("Connection lost at")) << fx.seen.lines.size();
            // What was sent is received once: the file plus the part given twice when
            // the server started over.
            EXPECT_LE(fx.f.bytes_received, sent);
        }
    }
}

// When to ask again: at once after news, after a growing wait after none, never after a
// first attempt that received nothing, and at most five times.
TEST(ResumedDownloads, RetryRules) {
    const std::string body = random_bytes(10000, 5);
    const script nothing = {};
    // Nothing for longer than the fixture's 800 ms stall limit.
    const script stall = {{"", 1500}};
    auto stalled_after = [&](script s) {
        s.push_back({"", 1500});
        return s;
    };
    // A 206 that ends after ten bytes of the rest.
    script short_rest = rest_from(body, 1000);
    short_rest[0].bytes.resize(short_rest[0].bytes.find("\r\n\r\n") + 4 + 10);
    struct row {
        const char *what;
        std::vector<script> answers;
        int result;
        size_t requests;
        const char *line; // a console line that must be said
    } rows[] = {
        {"first attempt stalls without a byte", {stall, whole(body)}, 0, 1, nullptr},
        {"a stall after news is retried at once, a stall without news is not",
         {stalled_after(cut_at(body, 3000)), stall, whole(body)},
         0,
         2,
         "Connection lost at 30.0 %, resuming."},
        {"first attempt receives nothing", {nothing, whole(body)}, 0, 1, nullptr},
        {"a silent attempt between two cut ones",
         {cut_at(body, 3000), nothing, cut_at(body, 6000), rest_from(body, 6000)},
         1,
         4,
         "No data received, trying again in 0 s."},
        {"a body delimited by the close that ends early is resumed",
         {{{head(200, "ETag: \"v1\"\r\n") + body.substr(0, 3000), 0}}, rest_from(body, 3000)},
         1,
         2,
         "Connection lost at 30.0 %, resuming."},
        {"a chunked body ended early by its last chunk is resumed",
         {{{head(200, "ETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n") + "bb8\r\n" +
                body.substr(0, 3000) + "\r\n0\r\n\r\n",
            0}},
          rest_from(body, 3000)},
         1,
         2,
         "Connection lost at 30.0 %, resuming."},
        {"always cut: five attempts",
         {cut_at(body, 1000), short_rest, cut_at(body, 2000), cut_at(body, 3000),
          cut_at(body, 4000), whole(body)},
         0,
         5,
         "Connection lost at 30.0 %, resuming."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fetch_fixture fx(int64_t(body.size()));
        EXPECT_EQ(fx.run_against(r.answers, r.result).size(), r.requests);
        EXPECT_EQ(fx.f.attempts, int(r.requests));
        if (r.result == 1) {
            EXPECT_EQ(read_file(fx.out), body);
        }
        if (r.line != nullptr) {
            EXPECT_TRUE(fx.seen.said(r.line));
        }
    }
}

// A partial file left by an earlier run is resumed only under a note that names this file,
// and only as far as the note vouches for: a power loss may have left more bytes (zeros where
// the disk never got them) or fewer than the run had written.
TEST(ResumedDownloads, SideNoteFromAnEarlierRun) {
    const std::string body = random_bytes(10000, 6);
    const std::string good_note = std::string(identity) + "\nvalidator \"v1\"\nlength 7000\n";
    const std::string lost(2000, '\0');
    struct row {
        const char *what;
        std::string partial;
        std::string note;
        bool resumed; // from byte 7000
    } rows[] = {
        {"matching note", body.substr(0, 7000), good_note, true},
        {"bytes past the noted length lost", body.substr(0, 7000) + lost, good_note, true},
        {"part of the full size noted at 7000", body.substr(0, 7000) + std::string(3000, 'x'),
         good_note, true},
        {"part larger than listed noted at 7000", body + "more", good_note, true},
        {"note of an older launcher, without a length", body.substr(0, 7000),
         std::string(identity) + "\nvalidator \"v1\"\n", false},
        {"noted length past the part's end", body.substr(0, 7000),
         std::string(identity) + "\nvalidator \"v1\"\nlength 7001\n", false},
        {"noted length 0", body.substr(0, 7000),
         std::string(identity) + "\nvalidator \"v1\"\nlength 0\n", false},
        {"noted length of the full size", body,
         std::string(identity) + "\nvalidator \"v1\"\nlength 10000\n", false},
        {"noted length not a number", body.substr(0, 7000),
         std::string(identity) + "\nvalidator \"v1\"\nlength 7k\n", false},
        {"noted length with a sign", body.substr(0, 7000),
         std::string(identity) + "\nvalidator \"v1\"\nlength +7000\n", false},
        {"a line after the length", body.substr(0, 7000), good_note + "more\n", false},
        {"another hash", body.substr(0, 7000),
         "name img\nsize 10000\nhash abd\nvalidator \"v1\"\nlength 7000\n", false},
        {"another size", body.substr(0, 7000),
         "name img\nsize 9999\nhash abc\nvalidator \"v1\"\nlength 7000\n", false},
        {"another name", body.substr(0, 7000),
         "name im\nsize 10000\nhash abc\nvalidator \"v1\"\nlength 7000\n", false},
        {"truncated note", body.substr(0, 7000), good_note.substr(0, good_note.size() - 3), false},
        {"note without validator", body.substr(0, 7000), std::string(identity) + "\n", false},
        {"garbage note", body.substr(0, 7000), random_bytes(300, 1), false},
        {"note with a control character", body.substr(0, 7000),
         std::string(identity) + "\nvalidator \"v\x01\"\nlength 7000\n", false},
        {"note with a NUL", body.substr(0, 7000),
         std::string(identity) + std::string("\nvalidator \"v\0\"\nlength 7000\n", 28), false},
        {"huge note", body.substr(0, 7000),
         std::string(identity) + "\nvalidator " + std::string(8000, 'x') + "\nlength 7000\n",
         false},
        {"a validator too long to keep, in a note of a readable size", body.substr(0, 7000),
         std::string(identity) + "\nvalidator " + std::string(600, 'x') + "\nlength 7000\n", false},
        {"no partial bytes", "", good_note, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fetch_fixture fx(int64_t(body.size()));
        ASSERT_TRUE(write_file(fx.out, r.partial));
        ASSERT_TRUE(write_file(fx.note, r.note));
        answer_sequence_server server({r.resumed ? rest_from(body, 7000) : whole(body)});
        ASSERT_TRUE(server.running());
        EXPECT_EQ(fx.run(server.port()), 1);
        server.stop();
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(contains(server.requests()[0], "Range: bytes=7000-\r\nIf-Range: \"v1\"\r\n"),
                  r.resumed)
            << server.requests()[0];
        // A file that starts over asks for the whole of it, under no validator.
        EXPECT_EQ(contains(server.requests()[0], "Range:"), r.resumed) << server.requests()[0];
        EXPECT_EQ(read_file(fx.out), body);
        EXPECT_EQ(fx.watch.stream, body);
        EXPECT_FALSE(file_exists(fx.note));
    }
}

// A resume that no server answers leaves the part and its note for the next run: only an
// answer can tell that the bytes are no longer wanted.
TEST(ResumedDownloads, AnUnansweredResumeKeepsThePart) {
    const std::string body = random_bytes(10000, 7);
    const std::string note = std::string(identity) + "\nvalidator \"v1\"\nlength 7000\n";
    answer_sequence_server probe({}, "127.0.0.1", 0, 50);
    const int closed_port = probe.port();
    probe.stop();
    struct row {
        const char *what;
        std::vector<script> answers; // none: nothing listens
    } rows[] = {
        {"nothing listening", {}},
        {"the server is unavailable", {{{head(503, length(0)), 0}}}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fetch_fixture fx(int64_t(body.size()));
        ASSERT_TRUE(write_file(fx.out, body.substr(0, 7000)));
        ASSERT_TRUE(write_file(fx.note, note));
        if (r.answers.empty()) {
            EXPECT_EQ(fx.run(closed_port), 0);
        } else {
            const std::vector<std::string> requests = fx.run_against(r.answers, 0);
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_TRUE(contains(requests[0], "Range: bytes=7000-")) << requests[0];
        }
        EXPECT_EQ(read_file(fx.out), body.substr(0, 7000));
        EXPECT_EQ(read_file(fx.note), note);
        EXPECT_EQ(fx.f.bytes_received, 0);
    }
}

// A cut download leaves a note naming its bytes; one without a validator leaves none.
TEST(ResumedDownloads, CutDownloadLeavesItsNote) {
    const std::string body = random_bytes(10000, 8);
    for (const bool validator : {true, false}) {
        SCOPED_TRACE(validator ? "with ETag" : "without validator");
        fetch_fixture fx(int64_t(body.size()));
        fx.f.max_attempts = 1;
        answer_sequence_server server(
            {cut_at(body, 2500, false, validator ? "ETag: \"v1\"\r\n" : "")});
        ASSERT_TRUE(server.running());
        EXPECT_EQ(fx.run(server.port()), 0);
        EXPECT_EQ(read_file(fx.out), body.substr(0, 2500));
        EXPECT_EQ(file_exists(fx.note), validator);
        if (validator) {
            EXPECT_EQ(read_file(fx.note),
                      std::string(identity) + "\nvalidator \"v1\"\nlength 2500\n");
        }
    }
}

// A body dripped in small pieces, each well inside the fixture's stall limit, for ms.
script dripped(const std::string &fields, const std::string &body, int ms) {
    script s = {{head(200, fields), 0}};
    for (size_t at = 0; at < body.size() && int(at) < ms; at += 100)
        s.push_back({body.substr(at, 100), 100});
    return s;
}

// One deadline for a whole run of fetches: no server keeps a fetch past it, whatever it does
// within the limits of each download, and what was received stays for the next run.
TEST(RunDeadline, NoFetchOutlastsTheRun) {
    const std::string body = random_bytes(10000, 9);
    constexpr int slow_waits[] = {5000, 5000, 5000, 5000};
    struct row {
        const char *what;
        int64_t base_ms;
        std::vector<script> answers;
        bool long_waits; // a retry would wait 5 s
        size_t requests;
        size_t kept; // bytes of the partial file afterwards
    } rows[] = {
        {"a body dripped for 5 s",
         600,
         {dripped(length(10000) + "ETag: \"v1\"\r\n", body, 5000)},
         false,
         1,
         0},
        {"a retry that would wait past the deadline",
         1500,
         {cut_at(body, 3000), {}, whole(body)},
         true,
         2,
         3000},
        {"a deadline already passed", 0, {whole(body)}, false, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fetch_fixture fx(int64_t(body.size()));
        if (r.long_waits)
            fx.f.retry_waits_ms = slow_waits;
        fx.run_base_ms = r.base_ms;
        const int64_t start = monotonic_ms();
        const std::vector<std::string> requests = fx.run_against(r.answers, 0);
        const int64_t took = monotonic_ms() - start;
        EXPECT_LT(took, r.base_ms + 2000);
        EXPECT_EQ(requests.size(), r.requests);
        const std::string kept = read_file(fx.out);
        // Whatever arrived is the file's beginning, kept under its note.
        EXPECT_TRUE(kept == body.substr(0, kept.size()));
        if (r.kept > 0) {
            EXPECT_EQ(kept.size(), r.kept);
        }
        EXPECT_EQ(file_exists(fx.note), !kept.empty());
    }
}

// The fetches of a list and its signature have no listed size: their bytes are held, and give
// the run time only once the caller takes what they carry. A list still arriving is bounded
// by the time left, so a host cannot buy itself time with bytes that are then refused.
TEST(RunDeadline, ArrivingBytesGiveTimeOnlyOnceAccepted) {
    const std::string body = random_bytes(2000, 10);
    const auto collect = [](void *u, const unsigned char *b, int32_t n) {
        static_cast<std::string *>(u)->append(reinterpret_cast<const char *>(b), size_t(n));
        return 1;
    };
    {
        // 100 bytes every 100 ms for 2 s, against a floor of half that rate and 1 s of base.
        answer_sequence_server server({dripped(length(2000), body, 2000)});
        ASSERT_TRUE(server.running());
        http_run net("127.0.0.1", server.port());
        net.set_deadline(1000, 500);
        http_run_deadline &run = *net.deadline();
        std::string received;
        qorl_http_fetch f;
        f.limits.stall_timeout_ms = 800;
        http_callback_sink list(collect, &received);
        EXPECT_EQ(f.fetch_body(net, "/list", &list), 0);
        EXPECT_LT(received.size(), body.size());
        EXPECT_TRUE(run.passed());
        run.drop_held();
        EXPECT_EQ(run.seconds(), 1);
    }
    {
        // Served at once: refused, nothing is added; taken, its 2000 bytes at 500 a second.
        answer_sequence_server server({whole(body), whole(body)});
        ASSERT_TRUE(server.running());
        http_run net("127.0.0.1", server.port());
        net.set_deadline(60000, 500);
        http_run_deadline &run = *net.deadline();
        for (bool accepted : {false, true}) {
            std::string received;
            qorl_http_fetch f;
            http_callback_sink list(collect, &received);
            EXPECT_EQ(f.fetch_body(net, "/list", &list), 1);
            EXPECT_TRUE(received == body);
            EXPECT_EQ(run.seconds(), 60);
            if (accepted)
                run.accept_held();
            else
                run.drop_held();
        }
        EXPECT_EQ(run.seconds(), 64);
    }
}

std::string redirect(int status, const std::string &location) {
    return head(status, "Location: " + location + "\r\n" + length(0));
}

// Redirects on one host and across two addresses, and the ones that are refused.
TEST(Redirects, ChainsAndRefusals) {
    const std::string body = random_bytes(3000, 9);
    answer_sequence_server probe({}, "127.0.0.1", 0, 50);
    const int port = probe.port();
    probe.stop();
    const std::string other = "http://127.0.0.2:" + std::to_string(port);
    struct row {
        const char *what;
        std::vector<script> first;  // on 127.0.0.1
        std::vector<script> second; // on 127.0.0.2
        int result;
        const char *line;
        const char *last_request;
    } rows[] = {
        {"one hop to the other address",
         {{{redirect(302, other + "/edge/img"), 0}}},
         {whole(body)},
         1,
         nullptr,
         "GET /edge/img HTTP/1.1\r\nHost: 127.0.0.2:"},
        {"five hops back and forth",
         {{{redirect(301, other + "/1"), 0}}, {{redirect(307, other + "/3"), 0}}},
         {{{redirect(308, "http://127.0.0.1:" + std::to_string(port) + "/2"), 0}},
          {{redirect(302, "/4"), 0}},
          {{redirect(303, "5"), 0}},
          whole(body)},
         1,
         nullptr,
         "GET /5 HTTP/1.1"},
        {"a sixth hop",
         {{{redirect(302, "/1"), 0}},
          {{redirect(302, "/2"), 0}},
          {{redirect(302, "/3"), 0}},
          {{redirect(302, "/4"), 0}},
          {{redirect(302, "/5"), 0}},
          {{redirect(302, "/6"), 0}}},
         {},
         0,
         "more than 5 redirects",
         "GET /5 HTTP/1.1"},
        {"a loop",
         {{{redirect(302, "/a"), 0}}, {{redirect(302, "/img"), 0}}},
         {},
         0,
         "a redirect loop",
         "GET /a HTTP/1.1"},
        {"to another scheme",
         {{{redirect(301, "ftp://127.0.0.2/img"), 0}}},
         {},
         0,
         "a scheme other than http or https",
         "GET /img HTTP/1.1"},
        {"to a host that does not resolve",
         {{{redirect(302, "http://nowhere.invalid/img"), 0}}},
         {},
         0,
         "Redirect to host 'nowhere.invalid' that cannot be resolved",
         "GET /img HTTP/1.1"},
        {"without a Location",
         {{{head(302, length(0)), 0}}},
         {},
         0,
         "names no location",
         "GET /img HTTP/1.1"},
        // Which of two places is meant is a guess; either might serve the file.
        {"two Locations",
         {{{head(302, "Location: /a\r\nLocation: /b\r\n" + length(0)), 0}}, whole(body)},
         {},
         0,
         "the redirect names more than one location",
         "GET /img HTTP/1.1"},
        {"a Location hidden behind a bare CR",
         {{{head(302, "Location: /a\rLocation: /b\r\n" + length(0)), 0}}, whole(body)},
         {},
         0,
         nullptr,
         "GET /img HTTP/1.1"},
        {"two Locations on a 200 are no redirect",
         {{{head(200, "Location: /a\r\nLocation: /b\r\n" + length(body.size())) + body, 0}}},
         {},
         1,
         nullptr,
         "GET /img HTTP/1.1"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fetch_fixture fx(int64_t(body.size()));
        answer_sequence_server first(r.first, "127.0.0.1", port, 3000);
        answer_sequence_server second(r.second, "127.0.0.2", port, 3000);
        ASSERT_TRUE(first.running());
        ASSERT_TRUE(second.running());
        EXPECT_EQ(fx.run(port), r.result);
        first.stop();
        second.stop();
        std::vector<std::string> all = first.requests();
        for (const std::string &s : second.requests())
            all.push_back(s);
        bool seen = false;
        for (const std::string &s : all)
            seen = seen || s.rfind(r.last_request, 0) == 0;
        EXPECT_TRUE(seen) << r.last_request;
        if (r.result == 1) {
            EXPECT_EQ(read_file(fx.out), body);
        }
        if (r.line != nullptr) {
            EXPECT_TRUE(fx.seen.said(r.line)) << r.line;
        }
        EXPECT_LE(all.size(), 6u);
    }
}

// Hosts tried in order: one that does not resolve, refuses or answers 4xx or 5xx passes
// the request on.
TEST(Mirrors, NextHostOnAnyFailure) {
    const std::string body = random_bytes(3000, 10);
    answer_sequence_server probe({}, "127.0.0.1", 0, 50);
    const int port = probe.port();
    probe.stop();
    struct row {
        const char *what;
        std::string hosts;
        std::vector<script> on_2; // 127.0.0.2 (none: nothing listens there)
        bool listen_2;
        std::vector<script> on_1; // 127.0.0.1
        int result;
        size_t requests_1;
    } rows[] = {
        {"unresolvable, refused, served",
         "nowhere.invalid,127.0.0.2,127.0.0.1",
         {},
         false,
         {whole(body)},
         1,
         1},
        {"503, then served",
         "127.0.0.2,127.0.0.1",
         {{{head(503, length(0)), 0}}},
         true,
         {whole(body)},
         1,
         1},
        {"404, then served",
         "127.0.0.2,127.0.0.1",
         {{{head(404, length(0)), 0}}},
         true,
         {whole(body)},
         1,
         1},
        {"one host, as before", "127.0.0.1", {}, false, {whole(body)}, 1, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        fetch_fixture fx(int64_t(body.size()));
        answer_sequence_server one(r.on_1, "127.0.0.1", port, 3000);
        std::unique_ptr<answer_sequence_server> two;
        if (r.listen_2)
            two.reset(new answer_sequence_server(r.on_2, "127.0.0.2", port, 3000));
        EXPECT_EQ(fx.run(port, r.hosts), r.result);
        one.stop();
        EXPECT_EQ(one.requests().size(), r.requests_1);
        if (r.result == 1) {
            EXPECT_EQ(read_file(fx.out), body);
        }
    }
}

// A host that fails in any way is left for the next with a line that says how, and within
// one run it is not asked again: the host that served goes first for the run's next fetch.
TEST(Mirrors, AFailedHostIsAskedOncePerRun) {
    const std::string body = random_bytes(3000, 11);
    answer_sequence_server probe({}, "127.0.0.1", 0, 50);
    const int port = probe.port();
    probe.stop();
    struct row {
        const char *what;
        script first; // 127.0.0.2's answer to the run's first request
        const char *line;
    } rows[] = {
        {"silent", {{"", 2500}}, "Host '127.0.0.2' did not answer within 1 s, trying '127.0.0.1'."},
        {"404", {{head(404, length(0)), 0}}, "Host '127.0.0.2' answered 404 for 'img'"},
        {"503", {{head(503, length(0)), 0}}, "Host '127.0.0.2' answered 503 for 'img'"},
        {"cut without a byte", cut_at(body, 0),
         "Host '127.0.0.2' did not deliver 'img' (ended the connection early)"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        answer_sequence_server first({r.first}, "127.0.0.2", port, 4000);
        answer_sequence_server second({whole(body), whole(body)}, "127.0.0.1", port, 4000);
        ASSERT_TRUE(first.running());
        ASSERT_TRUE(second.running());
        http_run run("127.0.0.2,127.0.0.1", port);
        run.set_deadline(60000, 1 << 20);
        for (int fetch = 0; fetch < 2; ++fetch) {
            fetch_fixture fx(int64_t(body.size()));
            EXPECT_EQ(fx.run_in(run), 1);
            EXPECT_EQ(read_file(fx.out), body);
            if (fetch == 0)
                EXPECT_TRUE(fx.seen.said(r.line)) << r.line;
            else
                EXPECT_TRUE(fx.seen.lines.empty()) << fx.seen.lines[0];
        }
        EXPECT_STREQ(preferred(run), "127.0.0.1");
        first.stop();
        second.stop();
        EXPECT_EQ(first.requests().size(), 1u);
        EXPECT_EQ(second.requests().size(), 2u);
    }
}

// Each move to the next host is one line that gives the real reason: bytes that fail the
// caller's check, a redirect refused, a pace that cannot finish the file before the run's
// deadline. The file then comes whole from the next host (a part kept is asked to continue),
// and the host that failed is not the run's first choice.
TEST(Mirrors, EachMoveSaysItsReasonInOneLine) {
    const std::string body = random_bytes(20000, 14);
    const std::string other = random_bytes(20000, 15);
    answer_sequence_server probe({}, "127.0.0.1", 0, 50);
    const int port = probe.port();
    probe.stop();
    struct row {
        const char *what;
        script first;                   // 127.0.0.2's answer
        int64_t run_ms;                 // the run's base
        std::vector<std::string> lines; // every line said
        const char *asked;              // in the request to 127.0.0.1
    } rows[] = {
        {"wrong bytes",
         whole(other),
         60000,
         {"Host '127.0.0.2' served 'img' with bytes that do not match the list, trying "
          "'127.0.0.1'."},
         "GET /img"},
        {"a redirect refused",
         {{head(302, "Location: ftp://127.0.0.2/img\r\n" + length(0)), 0}},
         60000,
         {"Host '127.0.0.2' did not deliver 'img' (redirect refused: the location uses a scheme "
          "other than http or https), trying '127.0.0.1'."},
         "GET /img"},
        {"too slow for the run",
         dripped(length(20000) + "ETag: \"v1\"\r\n", body, 4000),
         3000,
         // The part is offered to the next host, which sends the whole file instead.
         {"Host '127.0.0.2' is too slow to finish 'img' in time, trying '127.0.0.1'.",
          "The server sent the whole file instead of the rest, starting over."},
         "If-Range: \"v1\""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        answer_sequence_server first({r.first}, "127.0.0.2", port, 6000);
        answer_sequence_server second({whole(body)}, "127.0.0.1", port, 6000);
        ASSERT_TRUE(first.running());
        ASSERT_TRUE(second.running());
        http_run run("127.0.0.2,127.0.0.1", port);
        run.set_deadline(r.run_ms, 1 << 30);
        prefer(run, "127.0.0.2");
        fetch_fixture fx(int64_t(body.size()));
        fx.f.limits.rate_window_ms = 500;
        fx.f.limits.min_bytes_per_second = 1;
        fx.f.check_callback = [](void *out) {
            return read_file(*static_cast<std::string *>(out)) == random_bytes(20000, 14) ? 1 : 0;
        };
        fx.f.check_context = &fx.out;
        EXPECT_EQ(fx.run_in(run), 1);
        EXPECT_TRUE(read_file(fx.out) == body);
        EXPECT_EQ(fx.seen.lines, r.lines);
        EXPECT_STREQ(preferred(run), "127.0.0.1");
        first.stop();
        second.stop();
        ASSERT_EQ(second.requests().size(), 1u);
        EXPECT_TRUE(contains(second.requests()[0], r.asked)) << second.requests()[0];
    }
}

// A host whose bytes fail the check is no longer the run's first choice even when no other
// host serves: the fetch fails as a mismatch, and its bytes go.
TEST(Mirrors, WrongBytesFromTheLastHostFailTheFetch) {
    const std::string body = random_bytes(3000, 16);
    answer_sequence_server probe({}, "127.0.0.1", 0, 50);
    const int port = probe.port();
    probe.stop();
    answer_sequence_server first({whole(body)}, "127.0.0.1", port, 4000);
    answer_sequence_server second({whole(body)}, "127.0.0.2", port, 4000);
    ASSERT_TRUE(first.running());
    ASSERT_TRUE(second.running());
    http_run run("127.0.0.2,127.0.0.1", port);
    prefer(run, "127.0.0.1");
    fetch_fixture fx(int64_t(body.size()));
    fx.f.check_callback = [](void *) { return 0; };
    EXPECT_EQ(fx.run_in(run), 0);
    first.stop();
    second.stop();
    EXPECT_EQ(first.requests().size(), 1u);
    EXPECT_EQ(second.requests().size(), 1u);
    EXPECT_EQ(fx.f.outcome, download_mismatch);
    EXPECT_STREQ(preferred(run), "");
    EXPECT_EQ(read_file(fx.out), "");
}

// Extra request lines go with the request, after a range when there is one; a fetch
// without them sends the plain request.
TEST(Mirrors, ExtraRequestLines) {
    const std::string body = random_bytes(10000, 12);
    fetch_fixture fx(int64_t(body.size()));
    fx.f.request_headers = "Cache-Control: no-cache\r\n";
    const std::vector<std::string> requests =
        fx.run_against({cut_at(body, 4000), rest_from(body, 4000)}, 1);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /img HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(fx.f.port) +
                               "\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
                               "Connection: close\r\nCache-Control: no-cache\r\n\r\n");
    EXPECT_TRUE(contains(requests[1], "\r\nRange: bytes=4000-\r\nIf-Range: \"v1\"\r\n"
                                      "Cache-Control: no-cache\r\n\r\n"))
        << requests[1];
    EXPECT_EQ(read_file(fx.out), body);
}

// The download tool does what the launcher does: a cut transfer resumed in the same run,
// and one cut in an earlier run continued under its note, like curl -C - --retry.
TEST(HttpGetTool, ResumesInTheRunAndAcrossRuns) {
    const std::string body = random_bytes(20000, 12);
    scratch_dir dir("http-get");
    const std::string out = dir / "out.bin";
    const std::string tool = DUSKMERE_BINARY_DIR "/duskmere-http-get";
    {
        answer_sequence_server server({cut_at(body, 8000), rest_from(body, 8000)});
        ASSERT_TRUE(server.running());
        process_result run =
            run_process({tool, "127.0.0.1", "/img", out, std::to_string(server.port())});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(contains(run.output, "Connection lost after 8000 bytes, resuming."))
            << run.output;
        EXPECT_TRUE(contains(run.output, "ok bytes=20000 ")) << run.output;
        server.stop();
        ASSERT_EQ(server.requests().size(), 2u);
        EXPECT_TRUE(contains(server.requests()[1], "Range: bytes=8000-\r\n"));
        EXPECT_EQ(read_file(out), body);
        EXPECT_FALSE(file_exists(out + ".note"));
    }
    {
        // What an earlier run left: the first bytes and the note naming this URL.
        answer_sequence_server server({rest_from(body, 5000)});
        ASSERT_TRUE(server.running());
        const std::string port = std::to_string(server.port());
        ASSERT_TRUE(write_file(out, body.substr(0, 5000)));
        ASSERT_TRUE(write_file(out + ".note", "url http://127.0.0.1:" + port +
                                                  "/img\nvalidator \"v1\"\nlength 5000\n"));
        process_result run = run_process({tool, "127.0.0.1", "/img", out, port});
        EXPECT_EQ(run.exit_code, 0) << run.output;
        server.stop();
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_TRUE(contains(server.requests()[0], "Range: bytes=5000-\r\nIf-Range: \"v1\"\r\n"));
        EXPECT_EQ(read_file(out), body);
    }
}

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> folder_names(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the tool is sent and must not take for a whole file: each run ends within seconds
// with exit 1, a line that says why, nothing claimed, and nothing beyond the output file
// (and its note) in the folder. Every request names the server's port in its Host line.
TEST(HttpGetTool, RefusesAnswersItCannotReadWhole) {
    const std::string body = random_bytes(3000, 13);
    struct row {
        const char *what;
        std::vector<script> answers;
        const char *line; // a line the tool prints, or null
        size_t requests;
    } rows[] = {
        {"a length of 2^63",
         {{{head(200, "Content-Length: 9223372036854775808\r\n") + body, 0}}, whole(body)},
         nullptr,
         1},
        {"3 000 000 000 bytes promised, 3000 sent",
         {{{head(200, "Content-Length: 3000000000\r\n") + body, 0}}, {{head(404, length(0)), 0}}},
         "Connection lost after 3000 bytes, starting over.",
         2},
        {"a redirect with two Locations",
         {{{head(302, "Location: /a\r\nLocation: /b\r\n" + length(0)), 0}}, whole(body)},
         "the redirect names more than one location, download failed.",
         1},
        {"a Location hidden behind a bare CR",
         {{{head(302, "Location: /a\rLocation: /b\r\n" + length(0)), 0}}, whole(body)},
         nullptr,
         1},
    };
    const std::string tool = DUSKMERE_BINARY_DIR "/duskmere-http-get";
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        scratch_dir dir("http-get-refusals");
        const std::string out = dir / "out.bin";
        answer_sequence_server server(r.answers);
        ASSERT_TRUE(server.running());
        const std::string port = std::to_string(server.port());
        const int64_t start = monotonic_ms();
        process_result run = run_process({tool, "127.0.0.1", "/img", out, port}, {}, 15000);
        const int64_t took = monotonic_ms() - start;
        server.stop();
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_LT(took, 10000);
        if (r.line != nullptr) {
            EXPECT_TRUE(contains(run.output, r.line)) << run.output;
        }
        EXPECT_TRUE(contains(run.output, "failed bytes=")) << run.output;
        // Nothing of the redirected or refused body reaches the file.
        if (r.requests == 1) {
            EXPECT_EQ(read_file(out).size(), 0u);
        }
        for (const std::string &name : folder_names(dir.path()))
            EXPECT_TRUE(name == "out.bin" || name == "out.bin.note") << name;
        const std::vector<std::string> requests = server.requests();
        EXPECT_EQ(requests.size(), r.requests);
        for (const std::string &request : requests)
            EXPECT_TRUE(contains(request, "\r\nHost: 127.0.0.1:" + port + "\r\n")) << request;
    }
}

// A body past 2 GiB from a real server is read to its declared end: nginx sends a sparse
// 3 000 000 000-byte file, and the tool writes it to a null device standing in the folder
// (so no disk is filled). A cut at 2^31 - 1 bytes would be taken for the whole file.
TEST(HttpGetTool, ReadsABodyPast2GiBToItsEnd) {
    const int64_t size = 3000000000;
    scratch_dir dir("http-get-large");
    const std::string www = dir / "www";
    const std::string out = dir / "out.bin";
    ASSERT_EQ(mkdir(www.c_str(), 0755), 0);
    ASSERT_TRUE(write_file(www + "/big.bin", ""));
    ASSERT_EQ(truncate((www + "/big.bin").c_str(), off_t(size)), 0);
    ASSERT_EQ(mknod(out.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "a null device node";
    nginx_server nginx(www, 8080);
    ASSERT_TRUE(nginx.running()) << nginx.error_log();
    const int64_t start = monotonic_ms();
    process_result run = run_process(
        {DUSKMERE_BINARY_DIR "/duskmere-http-get", "127.0.0.1", "/big.bin", out, "8080"}, {},
        120000);
    const int64_t took = monotonic_ms() - start;
    nginx.stop();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(contains(run.output, "ok bytes=3000000000 ")) << run.output;
    EXPECT_LT(took, 100000);
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"out.bin", "www"}));
    EXPECT_EQ(nginx.requests(), std::vector<std::string>{"/big.bin"});
}

} // namespace
