// The real launcher against a real web server: what it installs, what it boots, how it fails.
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_server.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// The server's images; published newest name first: B1, R1, R2.
const client_image r1 = make_image("korvix_v1.02");
// The published order puts B1 first, then R1, then R2; R2 is never fetched on a fresh install, as
// the first test checks after its first run.
const client_image r2 = make_image("korvix_v1.01");
const client_image b1 = make_image("korvix_v1.03_beta");

// Returns the tail of all from index from on; for example, with three requests and from = 2, only
// the third is left. from must not exceed all.size().
std::vector<std::string> since(const std::vector<std::string> &all, size_t from) {
    return std::vector<std::string>(all.begin() + long(from), all.end());
}

// Each row gets a world of its own: the first run installs and boots, and the second run with the
// same files only re-reads the list.
TEST(LauncherUpdate, FreshInstallThenUpToDate) {
    struct row {
        std::vector<std::string> args;
        std::vector<client_image> fetched; // in download order
        std::string manifest;              // the local manifest afterwards
        std::string booted; // again on the second run: the client marked its start good
    };
    // Without flags only R1 is fetched. With -b, B1 is fetched before R1, yet the manifest lists
    // R1 first and B1 second, so download order and manifest order differ.
    const row rows[] = {
        {{}, {r1}, std::string(manifest_header) + manifest_line(r1), r1.name},
        {{"-b"},
         {b1, r1},
         std::string(manifest_header) + manifest_line(r1) + manifest_line(b1),
         b1.name},
    };
    for (const row &r : rows) {
        e2e_world w;
        ASSERT_TRUE(w.publish({r1, r2, b1}));
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());

        // Only this first run gets the row's args; the second run has none, so in the -b row the
        // beta boots again from what is installed.
        process_result first = w.run_launcher(r.args);
        ASSERT_FALSE(first.timed_out) << first.output;
        EXPECT_EQ(first.exit_code, 0) << first.output;
        EXPECT_TRUE(contains(first.output, started_line(r.booted))) << first.output;
        EXPECT_EQ(read_file(w.manifest), r.manifest);
        EXPECT_TRUE(file_exists(w.config + "/bootname.txt"));
        EXPECT_EQ(read_file(w.config + "/bootname.txt"), "") << "the client did not empty it";
        // The requests expected are the list first, then each image of the row in the order it was
        // fetched.
        std::vector<std::string> expected{list_path};
        for (const client_image &i : r.fetched) {
            expected.push_back(remote + i.name);
            EXPECT_EQ(read_file(w.exe + "/" + i.name), i.content) << i.name;
        }
        EXPECT_EQ(server.requests(), expected) << first.output;
        EXPECT_FALSE(file_exists(w.exe + "/" + r2.name));

        // The count taken here splits the second run's requests from the first's, so a first-run
        // download cannot pass the check below.
        const size_t before = server.requests().size();
        process_result second = w.run_launcher();
        EXPECT_TRUE(contains(second.output, "Everything appears to be up to date already.\n"))
            << second.output;
        EXPECT_TRUE(contains(second.output, started_line(r.booted))) << second.output;
        // A second run that downloads nothing asks the server for the list and for nothing else.
        EXPECT_EQ(since(server.requests(), before), std::vector<std::string>{list_path});
        EXPECT_EQ(read_file(w.manifest), r.manifest);
    }
}

// A client that started empties the crash-detection file, so starting the one image again is
// a normal start, not a retry after a failed boot.
TEST(LauncherUpdate, SecondStartOfASingleImageIsNotAFailedBoot) {
    e2e_world w;
    ASSERT_TRUE(w.publish({r1}));
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());
    // Both starts share one world and one server, so the second start sees what the first one left
    // in the config folder.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "second start");
        // Only the log written after this point is checked, so lines from the first start cannot
        // fail the second start's check.
        const size_t log_before = debug_log().size();
        process_result p = w.run_launcher();
        ASSERT_FALSE(p.timed_out) << p.output;
        EXPECT_TRUE(contains(p.output, started_line(r1.name))) << p.output;
        const std::string log = debug_log().substr(log_before);
        EXPECT_FALSE(contains(log, "Previous boot of image")) << log;
        EXPECT_FALSE(contains(log, "No other images, retrying.")) << log;
        EXPECT_TRUE(file_exists(w.config + "/bootname.txt"));
        EXPECT_EQ(read_file(w.config + "/bootname.txt"), "");
    }
}

TEST(LauncherUpdate, InstalledFileOfTheWrongSizeIsFetchedAgain) {
    e2e_world w;
    ASSERT_TRUE(w.publish({r1, r2, b1}));
    w.install({r1, r2});
    // The file keeps at most its first 5000 bytes, so its size no longer matches the list. Only R2
    // is fetched again, and B1 is not, because no -b is given.
    write_file(w.exe + "/" + r2.name, r2.content.substr(0, 5000));
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());
    process_result run = w.run_launcher();
    EXPECT_TRUE(contains(run.output, started_line(r1.name))) << run.output;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + r2.name}));
    EXPECT_EQ(read_file(w.exe + "/" + r2.name), r2.content);
}

TEST(LauncherUpdate, BadServerListStillBootsTheInstalledImage) {
    struct row {
        const char *what;
        bool present;
        std::string content;
    };
    // Each row breaks the list in its own way: it is missing, it is plain text instead of gzip, or
    // it is gzip with a line that has no hash.
    const row rows[] = {
        {"missing", false, ""},
        {"not compressed", true, manifest_line(r1)},
        {"bad line", true, gzip_text(manifest_line(r1) + "no hash here\n")},
    };
    for (const row &r : rows) {
        e2e_world w;
        ASSERT_TRUE(w.publish({r1}));
        const std::string list_file = w.www + list_path;
        if (r.present)
            write_file(list_file, r.content);
        else
            unlink(list_file.c_str());
        // The server offers only R1 while R2 is installed; because the update is aborted, R1 never
        // appears and R2 is the image that boots.
        w.install({r2});
        const std::string manifest_before = read_file(w.manifest);
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());
        process_result run = w.run_launcher();
        EXPECT_TRUE(contains(run.output,
                             "Error fetching update file 'manifest_linux32_executables.txt.gz' "
                             "from remote server, aborting update.\n"))
            << r.what << "\n"
            << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r2.name))) << r.what << "\n" << run.output;
        EXPECT_EQ(read_file(w.manifest), manifest_before) << r.what;
        EXPECT_FALSE(file_exists(w.exe + "/" + r1.name)) << r.what;
    }
}

// The old image must survive every broken download and still be the one that starts.
TEST(LauncherUpdate, BrokenDownloadsKeepTheOldImage) {
    struct row {
        const char *what;
        delivery how;
        bool small_disk;
    };
    const row rows[] = {
        {"body cut short", delivery::cut_short, false},
        {"stalled server", delivery::stalled, false},
        {"full disk", delivery::whole, true},
    };
    // The image is 2 << 20 = 2 MiB, four times the 512 KiB tmpfs, so the full-disk row cannot hold
    // it.
    const client_image big = make_image(r1.name, 2 << 20);
    for (const row &r : rows) {
        e2e_world w;
        if (r.small_disk) {
            // The tmpfs is mounted over the exe folder before install, so R2 lies on the small
            // disk too; mount needs the right to mount filesystems.
            ASSERT_EQ(mount("tmpfs", w.exe.c_str(), "tmpfs", 0, "size=512k,mode=0700"), 0);
        }
        w.install({r2});
        const std::string manifest_before = read_file(w.manifest);
        {
            scripted_http_server server;
            ASSERT_TRUE(server.running());
            // The list names only the big image, which carries R1's name, so the failure line
            // names korvix_v1.02.
            server.answer(list_path, gzip_text(manifest_line(big)));
            server.answer(remote + big.name, big.content, r.how);
            // The 90 s limit leaves time for the stalled-server row to give up on its own.
            process_result run = w.run_launcher({}, 90000);
            EXPECT_FALSE(run.timed_out) << r.what;
            EXPECT_TRUE(contains(run.output, "Unable to update file 'korvix_v1.02' - download "
                                             "failed.\n"))
                << r.what << "\n"
                << run.output;
            EXPECT_TRUE(contains(run.output, started_line(r2.name))) << r.what << "\n"
                                                                     << run.output;
        }
        EXPECT_EQ(read_file(w.manifest), manifest_before) << r.what;
        EXPECT_EQ(read_file(w.exe + "/" + r2.name), r2.content) << r.what;
        EXPECT_FALSE(file_exists(w.exe + "/" + r1.name)) << r.what;
        // MNT_DETACH detaches the tmpfs even while a file in it is still open.
        if (r.small_disk)
            umount2(w.exe.c_str(), MNT_DETACH);
    }
}

TEST(LauncherUpdate, NamesLeadingOutsideAreNotWritten) {
    e2e_world w;
    w.install({r2});
    const client_image outside{"../x", "planted"};
    scripted_http_server server;
    ASSERT_TRUE(server.running());
    server.answer(list_path, gzip_text(manifest_line(outside) + manifest_line(r1)));
    server.answer(remote + "../x", outside.content);
    server.answer(remote + r1.name, r1.content);
    process_result run = w.run_launcher();
    EXPECT_TRUE(contains(run.output, "Refusing file '../x' - unsafe file name.\n")) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(r2.name))) << run.output;
    // Only the list is requested: one unsafe name drops the whole list, so R1 is not fetched
    // either.
    EXPECT_EQ(server.requests(), std::vector<std::string>{list_path});
    EXPECT_FALSE(file_exists(w.config + "/x"));
    EXPECT_FALSE(file_exists(w.exe + "/" + r1.name));
}

// Filled pixels of the progress bar (colour 128, 128, 128) counted from its left end. The
// 480 x 300 window is centred on the 1024 x 768 display; the bar spans x 10..469, y 280..289.
int bar_fill(const std::string &scratch_file) {
    // (1024 - 480) / 2 + 10 = 282, the screen x of the bar's left end.
    const int left = (1024 - 480) / 2 + 10;
    // (768 - 300) / 2 + 285 = 519, a screen row in the middle of the bar's y range 280..289.
    const std::vector<unsigned char> row = screen_row((768 - 300) / 2 + 285, scratch_file);
    int filled = 0;
    // The count stops at 460, the bar's width, and at the row's end; each pixel takes three bytes.
    while (filled < 460 && size_t(left + filled) * 3 + 2 < row.size()) {
        const unsigned char *p = &row[size_t(left + filled) * 3];
        // Counting ends at the first pixel that is not the fill grey, so filled is the length of
        // the grey run from the left end.
        if (p[0] != 128 || p[1] != 128 || p[2] != 128)
            break;
        ++filled;
    }
    return filled;
}

TEST(LauncherUpdate, SlowDownloadShowsProgressAndHoldsOffASecondLauncher) {
    e2e_world w;
    // Big enough that the download outlasts the checks below on a loaded machine (~20 s).
    const client_image slow = make_image(r1.name, 3 << 20);
    ASSERT_TRUE(w.publish({slow}));
    nginx_server server(w.www, 80, slow_images(150));
    ASSERT_TRUE(server.running());

    const std::string first_output = w.dir / "first.log";
    std::vector<std::string> env = w.launcher_env();
    background_process first({launcher_path()}, env, first_output);
    // Output containing "One file" shows the download has begun; the test waits for it for up to
    // 20 s.
    ASSERT_TRUE(wait_until([&]() { return contains(read_file(first_output), "One file"); }, 20000))
        << read_file(first_output);
    sleep_milliseconds(1000);
    const int early = bar_fill(w.dir / "shot.ppm");
    // The bar moves as the bytes arrive; on a loaded machine it may be drawn late, so it is
    // looked at again until it has moved, for at most 8 s from the first look.
    const int64_t first_look = monotonic_ms();
    sleep_milliseconds(1500);
    int later = bar_fill(w.dir / "shot.ppm");
    // The loop ends as soon as the bar has grown, or 8 s after the first look, whichever comes
    // first.
    while (later <= early && monotonic_ms() - first_look < 8000) {
        sleep_milliseconds(200);
        later = bar_fill(w.dir / "shot.ppm");
    }
    EXPECT_GT(early, 0);
    EXPECT_GT(later, early);
    // A bar short of 460 means the first download is still running when the second launcher
    // starts.
    EXPECT_LT(later, 460);

    // A second launcher finds the lock taken for more than three seconds and gives up; its
    // window shows why for five seconds more.
    process_result second = w.run_launcher({}, 20000);
    EXPECT_FALSE(second.timed_out);
    // The second launcher must give up without starting the client.
    EXPECT_FALSE(contains(second.output, "Duskmere client")) << second.output;
    EXPECT_TRUE(contains(debug_log(), "Sorry, it looks like there's another version of the "
                                      "launcher downloading\n"));

    int status = -1;
    // The first launcher gets up to 60 s to finish its download and boot.
    ASSERT_TRUE(first.wait(60000, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(contains(read_file(first_output), started_line(slow.name)))
        << read_file(first_output);
    EXPECT_EQ(read_file(w.exe + "/" + slow.name), slow.content);
}

} // namespace
