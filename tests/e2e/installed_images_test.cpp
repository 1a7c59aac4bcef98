// The launcher built with update keys checks its installed images before it trusts them:
// damage that keeps a file's size is fetched again, and a damaged image is never started.
#include "tests/e2e/e2e_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

const std::string first_key = DUSKMERE_TEST_KEYS_DIR "/first.pem";
const client_image newest = make_image("korvix_v1.02");
const client_image older = make_image("korvix_v1.01");

std::string damaged_line(const std::string &name) {
    return "Installed file '" + name + "' does not match the list: it is treated as missing.\n";
}

// A world whose launcher has the test keys built in, with the newest image installed by a
// first run from a signed publication.
struct checked_world : e2e_world {
    std::string verified = exe + "/verified_files.lst";
    std::string image = exe + "/" + newest.name;

    checked_world() { launcher = DUSKMERE_SIGNED_LAUNCHER; }
    bool first_run() {
        if (!publish({newest, older}, {"--key", first_key}))
            return false;
        nginx_server server(www);
        const process_result run = run_launcher();
        return !run.timed_out && contains(run.output, started_line(newest.name)) &&
               read_file(image) == newest.content;
    }
};

// Overwrites the start of path with bytes of the same length, keeping the file's size, and
// with keep_time its modification time too (only a hash can tell then).
void damage(const std::string &path, bool keep_time = false) {
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "#!/bin/false\n", 13, 0), 13);
    close(fd);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    if (keep_time) {
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
}

// An image edited in place whose time was set back (with touch -d, to the nanosecond) has
// the size, time and inode it had: its change time tells.
TEST(InstalledImages, DamageOfTheListedSizeIsFetchedAgainInTheSameRun) {
    for (const bool time_set_back : {false, true}) {
        SCOPED_TRACE(time_set_back ? "time set back with touch -d" : "time moved on");
        checked_world w;
        ASSERT_TRUE(w.first_run());
        EXPECT_TRUE(file_exists(w.verified));
        struct stat before;
        ASSERT_EQ(stat(w.image.c_str(), &before), 0);
        damage(w.image);
        if (time_set_back) {
            char when[64];
            snprintf(when, sizeof when, "@%lld.%09ld",
                     static_cast<long long>(before.st_mtim.tv_sec), before.st_mtim.tv_nsec);
            ASSERT_EQ(system(("touch -m -d '" + std::string(when) + "' '" + w.image + "'").c_str()),
                      0);
            struct stat after;
            ASSERT_EQ(stat(w.image.c_str(), &after), 0);
            ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
            ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }

        nginx_server server(w.www);
        const process_result run = w.run_launcher();
        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_TRUE(contains(run.output, damaged_line(newest.name))) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(newest.name))) << run.output;
        EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + newest.name}));
        EXPECT_EQ(read_file(w.image), newest.content);
        EXPECT_EQ(w.listed_but_not_whole(), "");
    }
}

TEST(InstalledImages, TouchedButUnchangedIsHashedOnceAndNotFetched) {
    checked_world w;
    ASSERT_TRUE(w.first_run());
    const timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 7}};
    ASSERT_EQ(utimensat(AT_FDCWD, w.image.c_str(), later, 0), 0);

    nginx_server server(w.www);
    const process_result run = w.run_launcher();
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_FALSE(contains(run.output, "does not match the list")) << run.output;
    EXPECT_TRUE(contains(run.output, "Everything appears to be up to date already.")) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(newest.name))) << run.output;
    EXPECT_EQ(server.requests(), std::vector<std::string>{list_path});
    // The new time is what was verified now: the next start costs a stat.
    EXPECT_TRUE(contains(read_file(w.verified), " 2000000000.000000007 ")) << read_file(w.verified);
}

// No server: the damaged newest image is not started, the older whole one is.
TEST(InstalledImages, DamagedImageIsNotStartedWithoutNetwork) {
    checked_world w;
    w.install({newest, older});
    damage(w.image);
    const process_result run = w.run_launcher();
    ASSERT_FALSE(run.timed_out) << run.output;
    EXPECT_TRUE(contains(run.output, damaged_line(newest.name))) << run.output;
    EXPECT_FALSE(contains(run.output, started_line(newest.name))) << run.output;
    EXPECT_TRUE(contains(run.output, started_line(older.name))) << run.output;
}

// The record is the launcher's own file: one that is not its own is not trusted, read
// through or waited on; the run hashes the images instead and puts a plain record back.
TEST(InstalledImages, ARecordThatIsNotTheLaunchersOwnIsRefused) {
    struct row {
        const char *what;
        void (*plant)(const std::string &verified, const std::string &elsewhere);
    };
    const row rows[] = {
        {"a link", [](const std::string &v,
                      const std::string &e) { ASSERT_EQ(symlink(e.c_str(), v.c_str()), 0); }},
        {"a pipe",
         [](const std::string &v, const std::string &) { ASSERT_EQ(mkfifo(v.c_str(), 0600), 0); }},
        {"garbage",
         [](const std::string &v, const std::string &) {
             ASSERT_TRUE(write_file(v, std::string(100, '\x01')));
         }},
        {"huge",
         [](const std::string &v, const std::string &) {
             ASSERT_TRUE(write_file(v, std::string(3 << 20, '1')));
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        checked_world w;
        ASSERT_TRUE(w.first_run());
        const std::string elsewhere = w.dir / "elsewhere";
        // A record that would vouch for damaged bytes, if it were believed.
        const std::string vouching = read_file(w.verified);
        ASSERT_TRUE(write_file(elsewhere, vouching));
        ASSERT_EQ(unlink(w.verified.c_str()), 0);
        r.plant(w.verified, elsewhere);
        damage(w.image, true);

        nginx_server server(w.www);
        const process_result run = w.run_launcher();
        ASSERT_FALSE(run.timed_out) << run.output;
        EXPECT_TRUE(contains(run.output, damaged_line(newest.name))) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(newest.name))) << run.output;
        EXPECT_EQ(read_file(w.image), newest.content);
        struct stat status;
        ASSERT_EQ(lstat(w.verified.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_TRUE(contains(read_file(w.verified), " " + newest.name + "\n"));
        // A link is replaced, not written through.
        EXPECT_EQ(read_file(elsewhere), vouching);
    }
}

// Without keys the launcher knows no hash to hold an image to, and keeps no record.
TEST(InstalledImages, WithoutKeysNothingIsRecorded) {
    e2e_world w;
    ASSERT_TRUE(w.publish({newest}));
    nginx_server server(w.www);
    const process_result run = w.run_launcher();
    EXPECT_TRUE(contains(run.output, started_line(newest.name))) << run.output;
    EXPECT_FALSE(file_exists(w.exe + "/verified_files.lst"));
}

} // namespace
