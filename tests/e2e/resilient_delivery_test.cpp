// The launcher on a flaky line and against a spread-out service: cut downloads resumed,
// a killed run continued, redirects across two servers, mirrors, a server that never answers.
#include "tests/e2e/delivery_support.h"
#include "tests/e2e/e2e_support.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

const client_image installed = make_image("korvix_v1.01");
const client_image offered = make_image("korvix_v1.02", 4 << 20);
// The image's request line, and nothing else's.
const std::string image_request = "/korvix_v1.02 ";

// A world with the old image installed and the new one published.
struct delivery_world : e2e_world {
    delivery_world() {
        install({installed});
        EXPECT_TRUE(publish({offered}));
    }
};

// The new image was installed and booted, whole and listed, and no note is left.
void expect_offered_booted(const e2e_world &w, const process_result &run) {
    EXPECT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(offered.name))) << run.output;
    EXPECT_TRUE(read_file(w.exe + "/" + offered.name) == offered.content);
    EXPECT_EQ(w.listed_but_not_whole(), "");
    EXPECT_FALSE(file_exists(w.exe + "/download.tmp.note"));
}

// The launcher with three update hosts (see launcher/CMakeLists.txt), run with a hosts
// file of the test's own.
process_result run_mirrors_launcher(e2e_world &w, const std::string &hosts_lines) {
    const std::string hosts = w.dir / "hosts";
    write_file(hosts, "127.0.0.1 localhost\n" + hosts_lines);
    if (mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
        return {};
    process_result run =
        run_process({DUSKMERE_BINARY_DIR "/duskmere-launcher-mirrors"}, w.launcher_env(), 60000);
    umount2("/etc/hosts", MNT_DETACH);
    return run;
}

// A download cut on its first attempt is continued with a range request on the second;
// what the server sends adds up to the file once, plus at most one receive buffer. With
// signed updates the resumed image still passes its hash check over all its bytes.
TEST(ResilientDelivery, CutDownloadIsResumedInTheSameRun) {
    struct row {
        int percent;
        bool signed_updates;
    } rows[] = {{30, false}, {60, false}, {99, false}, {60, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.percent) + (r.signed_updates ? " %, signed" : " %"));
        e2e_world w;
        w.install({installed});
        if (r.signed_updates) {
            w.launcher = DUSKMERE_SIGNED_LAUNCHER;
            ASSERT_TRUE(w.publish(
                {offered}, {"--key", DUSKMERE_TEST_KEYS_DIR "/first.pem", "--expires-days", "30"}));
        } else {
            ASSERT_TRUE(w.publish({offered}));
        }
        nginx_server server(w.www, 8080);
        ASSERT_TRUE(server.running());
        const long cut = long(offered.content.size()) * r.percent / 100;
        cutting_proxy proxy(8080, image_request, cut);
        ASSERT_TRUE(proxy.running());
        process_result run = w.run_launcher();
        expect_offered_booted(w, run);
        EXPECT_TRUE(contains(run.output, "Connection lost at")) << run.output;
        const std::vector<std::string> requests = server.range_requests(image_request);
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_TRUE(contains(requests[0], "|-|-|200|")) << requests[0];
        EXPECT_TRUE(contains(requests[1], "|bytes=" + std::to_string(cut) + "-|\\x22"))
            << requests[1];
        EXPECT_TRUE(contains(requests[1], "|206|")) << requests[1];
        EXPECT_LE(proxy.body_bytes_passed(), long(offered.content.size()) + 65536);
    }
}

// Runs the launcher against a server that sends the image at 400 KB/s and kills it (SIGKILL)
// once holds() does; false when that never came.
bool kill_mid_download(delivery_world &w, const std::function<bool()> &holds) {
    nginx_server slow(w.www, 80,
                      "location ~ " + image_request.substr(0, 13) + "$ { limit_rate 400k; }");
    if (!slow.running())
        return false;
    auto launcher = w.start_launcher({}, w.dir / "killed.txt");
    return wait_until(holds, 30000);
}

// Runs the launcher once more against a plain server: the offered image is booted. Returns
// the image's requests.
std::vector<std::string> finish_update(delivery_world &w) {
    nginx_server server(w.www);
    EXPECT_TRUE(server.running());
    expect_offered_booted(w, w.run_launcher());
    return server.range_requests(image_request);
}

// A request's log line holds this when it asked for the rest from byte kept.
std::string resumed_from(long kept) {
    return "|bytes=" + std::to_string(kept) + "-|\\x22";
}

// A launcher killed mid-download leaves the partial file and its note; the next run goes
// on from as far as the note vouches for, and only while the note names the same file.
TEST(ResilientDelivery, KilledRunIsContinuedOnlyUnderItsNote) {
    for (const bool note_matches : {true, false}) {
        SCOPED_TRACE(note_matches ? "note matches" : "note names another hash");
        delivery_world w;
        const std::string partial = w.exe + "/download.tmp";
        const std::string note = partial + ".note";
        // The part is synced and its length noted every few seconds while it arrives.
        ASSERT_TRUE(kill_mid_download(
            w, [&]() { return noted_length(note) > long(offered.content.size()) / 4; }));
        const long kept = noted_length(note);
        EXPECT_LE(kept, file_size(partial));
        if (!note_matches) {
            std::string text = read_file(note);
            const size_t hash = text.find("hash ") + 5;
            text[hash] = text[hash] == '0' ? '1' : '0';
            write_file(note, text);
        }
        const std::vector<std::string> requests = finish_update(w);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(contains(requests[0], resumed_from(kept)), note_matches)
            << requests[0] << " kept " << kept;
    }
}

// The power fails mid-download, on a file system that keeps a file's growing size in its
// journal but not the bytes (ext4 with data=writeback, blocks given as they are written): the
// partial file's end holds zeros where the bytes never reached the disk. The next run resumes
// only from what was synced before the note vouched for it, and installs the right bytes
// (without keys nothing else would tell).
TEST(ResilientDelivery, APowerLossMidDownloadResumesOnlyWhatReachedTheDisk) {
    delivery_world w;
    loop_ext4 disk(w.dir / "fs.img", w.exe, "data=writeback,nodelalloc");
    if (!disk.mounted())
        GTEST_SKIP() << "no loop-mounted ext4 to be had here";
    w.install({installed});
    ASSERT_EQ(system(("sync -f '" + w.exe + "'").c_str()), 0);
    const std::string partial = w.exe + "/download.tmp";
    const std::string note = partial + ".note";
    // Some seconds into the download: its note has vouched for a part by then.
    ASSERT_TRUE(kill_mid_download(
        w, [&]() { return file_size(partial) > long(offered.content.size()) * 5 / 8; }));
    // Another program's fsync: the file's size reaches the disk, its last bytes do not.
    ASSERT_TRUE(disk.commit_journal());
    ASSERT_TRUE(disk.power_loss());
    // Most of the part is kept, and all of what is kept is the file's.
    const long kept = noted_length(note);
    EXPECT_GT(kept, long(offered.content.size()) / 4) << read_file(note);
    EXPECT_TRUE(read_file(partial).substr(0, size_t(std::max(kept, 0L))) ==
                offered.content.substr(0, size_t(std::max(kept, 0L))));
    const std::vector<std::string> requests = finish_update(w);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(contains(requests[0], resumed_from(kept))) << requests[0] << " kept " << kept;
}

// Redirects across two servers on two loopback addresses, each hop resolved afresh: the
// list and the image each follow their own chain.
TEST(ResilientDelivery, RedirectChainsAcrossTwoServers) {
    struct row {
        const char *what;
        std::string first;  // 127.0.0.1's server block, {www} for the web root
        std::string second; // 127.0.0.2's
        bool installs;
        const char *log_line; // in the debug log
    } rows[] = {
        {"one hop", "location /downloads/ { return 302 http://127.0.0.2$request_uri; }",
         "root {www};", true, nullptr},
        {"five hops, the last relative",
         "absolute_redirect off;"
         " location /downloads/ { return 301 http://127.0.0.2/hop1$request_uri; }"
         " location /hop2/ { rewrite ^/hop2(/.*)$ http://127.0.0.2/hop3$1 redirect; }"
         " location /hop4/ { rewrite ^/hop4(/.*)$ /hop5$1 permanent; }"
         " location /hop5/ { alias {www}/; }",
         "location /hop1/ { rewrite ^/hop1(/.*)$ http://127.0.0.1/hop2$1 redirect; }"
         " location ~ ^/hop3(/.*)$ { return 307 http://127.0.0.1/hop4$1; }",
         true, nullptr},
        {"a loop between the two",
         "location /downloads/ { return 302 http://127.0.0.2$request_uri; }",
         "location /downloads/ { return 302 http://127.0.0.1$request_uri; }", false,
         "a redirect loop"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        delivery_world w;
        auto with_root = [&](std::string conf) {
            for (size_t at = conf.find("{www}"); at != std::string::npos; at = conf.find("{www}"))
                conf.replace(at, 5, w.www);
            return conf;
        };
        nginx_server first("", 80, with_root(r.first));
        nginx_server second("", 80, with_root(r.second), "", "127.0.0.2");
        ASSERT_TRUE(first.running());
        ASSERT_TRUE(second.running());
        const size_t log_before = debug_log().size();
        process_result run = w.run_launcher();
        if (r.installs) {
            expect_offered_booted(w, run);
            std::string served;
            for (const nginx_server *server : {&first, &second})
                for (const std::string &line : server->range_requests())
                    served += line + "\n";
            EXPECT_EQ(count_of(served, "|200|"), 2u) << served;
        } else {
            EXPECT_TRUE(contains(run.output, started_line(installed.name))) << run.output;
            EXPECT_FALSE(file_exists(w.exe + "/" + offered.name));
        }
        if (r.log_line != nullptr) {
            EXPECT_TRUE(contains(debug_log().substr(log_before), r.log_line));
        }
    }
}

// Mirrors tried in order: one that does not resolve, one that refuses and one that
// answers 503 pass the request on; the manifest and the image come from the next, and the
// failing one is asked once in the run.
TEST(ResilientDelivery, MirrorsInOrder) {
    struct row {
        const char *what;
        std::string hosts; // lines of /etc/hosts
        bool with_failing_server;
    } rows[] = {
        {"unresolvable, refused, served",
         "127.0.0.3 mirror-b.duskmere.example\n127.0.0.1 updates.duskmere.example\n", false},
        {"503 first", "127.0.0.2 mirror-a.duskmere.example\n127.0.0.1 updates.duskmere.example\n",
         true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        delivery_world w;
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());
        std::unique_ptr<nginx_server> failing;
        if (r.with_failing_server) {
            failing = std::make_unique<nginx_server>("", 80, "return 503;", "", "127.0.0.2");
            ASSERT_TRUE(failing->running());
        }
        process_result run = run_mirrors_launcher(w, r.hosts);
        expect_offered_booted(w, run);
        EXPECT_EQ(server.range_requests(image_request).size(), 1u);
        if (failing != nullptr) {
            EXPECT_EQ(failing->range_requests("manifest_linux32").size(), 1u);
            // The host that served the list serves the rest of the run first.
            EXPECT_EQ(failing->range_requests(image_request).size(), 0u);
        }
    }
}

// A server that takes the request and never answers costs one stall limit, not five.
TEST(ResilientDelivery, SilentServerCostsOneStallLimit) {
    delivery_world w;
    nginx_server server(w.www, 8080);
    ASSERT_TRUE(server.running());
    cutting_proxy proxy(8080, image_request, -1);
    ASSERT_TRUE(proxy.running());
    const int64_t start = monotonic_ms();
    process_result run = w.run_launcher({}, 120000);
    const auto seconds = (monotonic_ms() - start) / 1000;
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(contains(run.output, started_line(installed.name))) << run.output;
    EXPECT_TRUE(contains(run.output, "Unable to update file 'korvix_v1.02' - download failed."));
    EXPECT_GE(seconds, 29);
    EXPECT_LT(seconds, 55);
    EXPECT_FALSE(file_exists(w.exe + "/" + offered.name));
}

} // namespace
