// The launcher against servers that end bodies early, ignore If-Range or trickle for ever:
// each download goes on in the same run where it can, and the run ends in bounded time.
#include "tests/e2e/e2e_support.h"
#include "tests/support/answer_sequence_server.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace scripted_answers;

const client_image installed = make_image("korvix_v1.01");
const client_image offered = make_image("korvix_v1.02", 1 << 20);
const std::string image = offered.content;
const std::string note_name = "download.tmp.note";

// The names in a folder.
std::set<std::string> entries(const std::string &folder) {
    std::set<std::string> names;
    if (DIR *d = opendir(folder.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Anything the launcher left outside its folders and files, one name a line.
std::string written_elsewhere(const e2e_world &w) {
    std::string found;
    for (const std::string &name : entries(w.home))
        if (name != ".Duskmere")
            found += "~/" + name + "\n";
    for (const std::string &name : entries(w.config))
        if (name != "executables" && name != "launcher.cfg" && name != "bootname.txt")
            found += "~/.Duskmere/" + name + "\n";
    const std::set<std::string> own = {installed.name,      offered.name,   "update_manifest.lst",
                                       "lock.tmp",          "download.tmp", note_name,
                                       "verified_files.lst"}; // a launcher with keys keeps it
    for (const std::string &name : entries(w.exe))
        if (own.count(name) == 0)
            found += "executables/" + name + "\n";
    return found;
}

// The checks every run shares: in time, nothing written elsewhere, the local manifest
// true to the disk, and the image booted whole.
void expect_sound_run(const e2e_world &w, const process_result &run, const client_image &booted,
                      long seconds, long at_most) {
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_LT(seconds, at_most);
    EXPECT_EQ(written_elsewhere(w), "");
    EXPECT_EQ(w.listed_but_not_whole(), "");
    EXPECT_TRUE(contains(run.output, started_line(booted.name))) << run.output;
    EXPECT_TRUE(read_file(w.exe + "/" + booted.name) == booted.content);
    EXPECT_TRUE(read_file(w.exe + "/" + installed.name) == installed.content);
}

// The launcher's run, and in *seconds how long it took.
process_result run_timed(e2e_world &w, long *seconds) {
    const int64_t start = monotonic_ms();
    process_result run = w.run_launcher();
    *seconds = long((monotonic_ms() - start) / 1000);
    return run;
}

std::string chunk(const std::string &bytes) {
    char size[32];
    snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

std::string range(size_t first) {
    return "Content-Range: bytes " + std::to_string(first) + "-" +
           std::to_string(image.size() - 1) + "/" + std::to_string(image.size()) + "\r\n";
}

// Downloads that a server ends early or answers with a piece of another version: the file
// is completed in the same run, from the list the server answered first.
TEST(UnevenServers, DownloadGoesOnInTheSameRun) {
    const size_t cut = image.size() * 2 / 5;
    const size_t later = image.size() * 7 / 10;
    struct row {
        const char *what;
        std::vector<script> image_answers;
        std::vector<std::string> asked; // in each image request, in order
        const char *line;               // a console line that must be said
        bool verbose;
    } rows[] = {
        {"a body delimited by the close ends early",
         {{{head(200, "ETag: \"v1\"\r\n") + image.substr(0, cut), 0}}, rest_from(image, cut)},
         {"GET /", "Range: bytes=" + std::to_string(cut) + "-"},
         "Connection lost at 40.0 %, resuming.",
         false},
        {"a chunked body ends early with its last chunk",
         {{{head(200, "ETag: \"v1\"\r\nTransfer-Encoding: chunked\r\n") +
                chunk(image.substr(0, cut)) + "0\r\n\r\n",
            0}},
          rest_from(image, cut)},
         {"GET /", "Range: bytes=" + std::to_string(cut) + "-"},
         "Connection lost at 40.0 %, resuming.",
         false},
        {"a 206 ends before its Content-Range",
         {cut_at(image, cut),
          {{head(206, "ETag: \"v1\"\r\n" + range(cut)) + image.substr(cut, later - cut), 0}},
          rest_from(image, later)},
         {"GET /", "Range: bytes=" + std::to_string(cut) + "-",
          "Range: bytes=" + std::to_string(later) + "-"},
         "Connection lost at 70.0 %, resuming.",
         false},
        {"a 206 of another version to a stale If-Range",
         {cut_at(image, cut),
          {{head(206, length(image.size() - cut) + "ETag: \"v2\"\r\n" + range(cut)) +
                image.substr(cut),
            0}},
          whole(image, "\"v2\"")},
         {"GET /", "If-Range: \"v1\"", "GET /"},
         "The server's answer does not continue the partial file, starting over.",
         false},
        {"a 200 to the range request",
         {cut_at(image, cut), whole(image)},
         {"GET /", "Range: bytes=" + std::to_string(cut) + "-"},
         "The server sent the whole file instead of the rest, starting over.",
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        e2e_world w;
        w.install({installed});
        ASSERT_TRUE(w.publish({offered}));
        std::vector<script> answers = {whole(read_file(w.www + list_path))};
        answers.insert(answers.end(), r.image_answers.begin(), r.image_answers.end());
        answer_sequence_server server(answers, "127.0.0.1", 80);
        ASSERT_TRUE(server.running());
        const int64_t start = monotonic_ms();
        process_result run =
            w.run_launcher(r.verbose ? std::vector<std::string>{"-v"} : std::vector<std::string>{});
        const long seconds = long((monotonic_ms() - start) / 1000);
        server.stop();
        expect_sound_run(w, run, offered, seconds, 40);
        EXPECT_TRUE(contains(run.output, r.line)) << run.output;
        EXPECT_FALSE(contains(run.output, "size differs from the listed one")) << run.output;
        EXPECT_FALSE(file_exists(w.exe + "/" + note_name));
        const std::vector<std::string> requests = server.requests();
        EXPECT_EQ(requests.size(), 1 + r.asked.size());
        for (size_t i = 0; i < r.asked.size() && i + 1 < requests.size(); ++i) {
            EXPECT_TRUE(contains(requests[1 + i], "/" + offered.name + " HTTP/1.1"))
                << requests[1 + i];
            EXPECT_TRUE(contains(requests[1 + i], r.asked[i])) << requests[1 + i];
        }
        // A file that starts over asks for all of it.
        if (r.asked.back() == "GET /") {
            EXPECT_FALSE(contains(requests.back(), "Range")) << requests.back();
        }
    }
}

// After a failed download the verbose count tells the bytes that came, not the planned ones.
TEST(UnevenServers, FailedDownloadCountsWhatArrived) {
    e2e_world w;
    w.install({installed});
    ASSERT_TRUE(w.publish({offered}));
    answer_sequence_server server(
        {whole(read_file(w.www + list_path)), {{head(404, length(0)), 0}}}, "127.0.0.1", 80);
    ASSERT_TRUE(server.running());
    const int64_t start = monotonic_ms();
    process_result run = w.run_launcher({"-v"});
    const long seconds = long((monotonic_ms() - start) / 1000);
    server.stop();
    expect_sound_run(w, run, installed, seconds, 40);
    char line[96];
    snprintf(line, sizeof line, "Received %10.0f / %10.0f bytes.", 0.0, double(image.size()));
    EXPECT_TRUE(contains(run.output, line)) << run.output;
    EXPECT_TRUE(contains(run.output, "Unable to update file 'korvix_v1.02' - download failed."));
    EXPECT_FALSE(file_exists(w.exe + "/" + offered.name));
}

// A server that keeps every download inside its own limits (a few bytes a second, never
// stalling) cannot hold the boot past the run's deadline: the launcher built with a 3 s run
// stops, keeps the part for the next run, and boots the installed image.
TEST(UnevenServers, RunDeadlineEndsATricklingServer) {
    e2e_world w;
    w.launcher = DUSKMERE_BINARY_DIR "/duskmere-launcher-short-run";
    w.install({installed});
    ASSERT_TRUE(w.publish({offered}));
    nginx_server server(w.www, 80, slow_images(2));
    ASSERT_TRUE(server.running());
    long seconds = 0;
    process_result run = run_timed(w, &seconds);
    expect_sound_run(w, run, installed, seconds, 20);
    EXPECT_GE(seconds, 3);
    EXPECT_TRUE(contains(run.output, "Update time limit of 3 s passed, aborting update."))
        << run.output;
    EXPECT_FALSE(file_exists(w.exe + "/" + offered.name));
    // What arrived stays, under its note, for the next run to resume.
    const std::string part = read_file(w.exe + "/download.tmp");
    EXPECT_GT(part.size(), 0u);
    EXPECT_TRUE(part == image.substr(0, part.size()));
    EXPECT_TRUE(file_exists(w.exe + "/" + note_name));
}

// A host that sends a list the launcher then refuses buys the run no time with it. The
// launcher built with the test keys, a 3 s run and a floor of 64 KiB/s is sent 3 MiB that are
// no signed list, at 512 KiB/s, with a signature of other bytes: the run ends at its base
// while the list still arrives, and the pair is not asked for again. (When each byte gave
// the run its time, the list came whole, twice, and bought 96 s.)
TEST(UnevenServers, ARefusedListBuysNoTime) {
    e2e_world w;
    w.launcher = DUSKMERE_BINARY_DIR "/duskmere-launcher-signed-short-run";
    w.install({installed});
    ASSERT_TRUE(w.publish({offered}));
    std::string junk(size_t(3) << 20, '\0');
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = char(i * 2654435761u >> 13);
    ASSERT_TRUE(write_file(w.www + list_path, junk));
    ASSERT_TRUE(write_file(w.www + list_path + ".sig", std::string(86, 'Q') + "==\n"));
    nginx_server server(w.www, 80, "location = " + list_path + " { limit_rate 512k; }");
    ASSERT_TRUE(server.running());
    long seconds = 0;
    process_result run = run_timed(w, &seconds);
    server.stop();
    expect_sound_run(w, run, installed, seconds, 20);
    EXPECT_TRUE(contains(run.output, "Update time limit of 3 s passed, aborting update."))
        << run.output;
    size_t list_requests = 0;
    for (const std::string &path : server.requests())
        list_requests += path == list_path ? 1 : 0;
    EXPECT_EQ(list_requests, 1u);
    EXPECT_FALSE(file_exists(w.exe + "/" + offered.name));
}

} // namespace
