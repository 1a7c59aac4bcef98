// The real launcher (and the publisher) among links and folders planted by another local user,
// on a full disk and with a lock file it cannot open: nothing outside its folders is touched
// and the game starts.
#include "tests/e2e/e2e_support.h"
#include "tests/support/scripted_http_server.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

namespace {

const client_image r1 = make_image("korvix_v1.02");
const client_image r2 = make_image("korvix_v1.01");

mode_t mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool link_to(const std::string &target, const std::string &link) {
    return symlink(target.c_str(), link.c_str()) == 0;
}

// A file of the player's outside the launcher's folders, and what it held before the run.
struct victim_file {
    std::string path;
    // Over 100 bytes, so that the launcher would take it for a client image.
    std::string content = std::string(120, '#') + "\nthe player's own file\n";
    explicit victim_file(const std::string &p) : path(p) {
        write_file(path, content);
        chmod(path.c_str(), 0644);
    }
    // Empty when the file kept its bytes and its mode.
    std::string harm() const {
        std::string what;
        if (read_file(path) != content)
            what += "bytes changed; ";
        if (mode_of(path) != 0644)
            what += "mode changed; ";
        return what;
    }
};

// Links made in the executables folder before the run, each aimed outside: the launcher
// writes through none of them, and still updates or boots what it safely can.
TEST(HostileNeighbours, PlantedLinksAreNotFollowed) {
    struct row {
        const char *what;
        std::function<bool(const e2e_world &, const std::string &victim)> plant;
        std::vector<client_image> listed; // by the server
        std::string booted;
    };
    const row rows[] = {
        {"download file linked",
         [](const e2e_world &w, const std::string &v) {
             return link_to(v, w.exe + "/download.tmp");
         },
         {r1, r2},
         r2.name},
        {"subfolder linked",
         [](const e2e_world &w, const std::string &v) {
             const std::string elsewhere = v.substr(0, v.rfind('/'));
             return link_to(elsewhere, w.exe + "/sub");
         },
         {client_image{"sub/victim", "server's bytes"}, r2},
         r2.name},
        {"newest image linked",
         [](const e2e_world &w, const std::string &v) {
             // Listed with the victim's size and hash, so it looks installed.
             write_file(w.manifest,
                        read_file(w.manifest) + manifest_line(client_image{r1.name, read_file(v)}));
             return link_to(v, w.exe + "/" + r1.name);
         },
         {r2},
         r2.name},
        {"crash detection file linked",
         [](const e2e_world &w, const std::string &v) {
             return link_to(v, w.config + "/bootname.txt");
         },
         {r2},
         r2.name},
        {"settings file linked",
         [](const e2e_world &w, const std::string &v) {
             return link_to(v, w.config + "/launcher.cfg");
         },
         {r2},
         r2.name},
    };
    for (const row &r : rows) {
        e2e_world w;
        w.install({r2});
        ASSERT_EQ(mkdir((w.dir / "outside").c_str(), 0755), 0);
        victim_file victim(w.dir / "outside/victim");
        ASSERT_TRUE(r.plant(w, victim.path)) << r.what;
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        std::string list;
        for (const client_image &i : r.listed) {
            list += manifest_line(i);
            server.answer(remote + i.name, i.content);
        }
        server.answer(list_path, gzip_text(list));
        process_result run = w.run_launcher();
        EXPECT_FALSE(run.timed_out) << r.what;
        EXPECT_EQ(victim.harm(), "") << r.what << "\n" << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r.booted))) << r.what << "\n" << run.output;
        EXPECT_EQ(read_file(w.exe + "/" + r2.name), r2.content) << r.what;
        EXPECT_EQ(w.listed_but_not_whole(), "") << r.what;
    }
    unlink(debug_log_path); // the link, so that later launchers log again
}

// Links left in the web root under the names the publisher writes through: the publisher
// writes through none of them, and the launcher installs what it published.
TEST(HostileNeighbours, PublisherWritesThroughNoPlantedLink) {
    const std::string side_names[] = {r1.name + ".publishing",
                                      "manifest_linux32_executables.txt.gz.publishing"};
    for (const std::string &side : side_names) {
        e2e_world w;
        ASSERT_EQ(mkdir((w.www + "/downloads").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(w.remote.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((w.dir / "outside").c_str(), 0755), 0);
        victim_file victim(w.dir / "outside/victim");
        ASSERT_TRUE(link_to(victim.path, w.remote + "/" + side)) << side;

        ASSERT_TRUE(w.publish({r1})) << side;
        EXPECT_EQ(victim.harm(), "") << side;
        EXPECT_FALSE(file_exists(w.remote + "/" + side)) << side;
        EXPECT_EQ(read_file(w.remote + "/" + r1.name), r1.content) << side;

        nginx_server server(w.www);
        ASSERT_TRUE(server.running());
        const int64_t start = monotonic_ms();
        process_result run = w.run_launcher();
        EXPECT_FALSE(run.timed_out) << side;
        EXPECT_LT(monotonic_ms() - start, 60000) << side;
        EXPECT_EQ(run.exit_code, 0) << side << "\n" << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r1.name))) << side << "\n" << run.output;
        EXPECT_EQ(read_file(w.exe + "/" + r1.name), r1.content) << side;
        EXPECT_TRUE(contains(read_file(w.manifest), manifest_line(r1))) << side;
        EXPECT_EQ(w.listed_but_not_whole(), "") << side;
    }
}

// The fallback folder in /tmp, pre-made by another user with a link waiting in it, is
// refused; one the launcher makes itself is private to the player.
TEST(HostileNeighbours, SharedFallbackFolderIsTakenOnlyWhenPrivate) {
    struct row {
        const char *what;
        std::function<void()> prepare; // makes /tmp/Duskmere, or not
        bool used;
    };
    const std::string fallback = "/tmp/Duskmere";
    e2e_world w; // its home only holds a plain file where the folder would go
    victim_file victim(w.dir / "victim");
    const auto hostile = [&](uid_t owner, mode_t mode) {
        return [&, owner, mode] {
            mkdir(fallback.c_str(), 0700);
            mkdir((fallback + "/executables").c_str(), 0700);
            link_to(victim.path, fallback + "/executables/download.tmp");
            link_to(victim.path, fallback + "/bootname.txt");
            chmod(fallback.c_str(), mode);
            if (chown(fallback.c_str(), owner, owner) != 0) {
            }
        };
    };
    const row rows[] = {
        {"another user's", hostile(65534, 0755), false},
        {"own but anyone may write", hostile(getuid(), 01777), false},
        {"another user's executables folder",
         [&] {
             hostile(getuid(), 0700)();
             if (chown((fallback + "/executables").c_str(), 65534, 65534) != 0) {
             }
         },
         false},
        {"link to another user's folder",
         [&] {
             mkdir((w.dir / "theirs").c_str(), 0700);
             if (chown((w.dir / "theirs").c_str(), 65534, 65534) != 0) {
             }
             link_to(w.dir / "theirs", fallback);
         },
         false},
        {"made by the launcher", [] {}, true},
    };
    // The home and working-directory candidates are blocked by plain files of their names.
    ASSERT_EQ(system(("rm -rf '" + w.config + "'").c_str()), 0);
    ASSERT_TRUE(write_file(w.config, "not a folder"));
    ASSERT_EQ(mkdir((w.dir / "cwd").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(w.dir / "cwd/.Duskmere", "not a folder"));
    ASSERT_TRUE(write_file(w.dir / "cwd/Duskmere", "not a folder"));
    working_directory cwd(w.dir / "cwd");
    ASSERT_TRUE(cwd.ok());
    ASSERT_TRUE(w.publish({r2}));
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());
    for (const row &r : rows) {
        ASSERT_EQ(system(("rm -rf " + fallback).c_str()), 0);
        r.prepare();
        process_result run = w.run_launcher();
        EXPECT_FALSE(run.timed_out) << r.what;
        EXPECT_EQ(victim.harm(), "") << r.what << "\n" << run.output;
        if (r.used) {
            EXPECT_TRUE(contains(run.output, started_line(r2.name))) << r.what << run.output;
            EXPECT_EQ(mode_of(fallback), 0700u) << r.what;
            EXPECT_EQ(read_file(fallback + "/executables/" + r2.name), r2.content) << r.what;
        } else {
            EXPECT_EQ(run.exit_code, 1) << r.what << "\n" << run.output;
            EXPECT_FALSE(contains(run.output, "Duskmere client")) << r.what << run.output;
        }
    }
    ASSERT_EQ(system(("rm -rf " + fallback).c_str()), 0);
}

// A manifest that cannot be saved (the disk is full once the new image is in) ends the
// launcher with the same line and status 1 on every run, never with a crash (the crash came
// in some runs only, hence the repeats).
TEST(HostileNeighbours, FullDiskAtManifestSaveEndsWithStatusOne) {
    for (int trial = 0; trial < 20; ++trial) {
        e2e_world w;
        ASSERT_EQ(mount("tmpfs", w.exe.c_str(), "tmpfs", 0, "size=512k,mode=0700"), 0);
        w.install({r2});
        const std::string manifest_before = read_file(w.manifest);
        // The new image takes every block left, so the manifest's side file finds none.
        struct statvfs fs;
        ASSERT_EQ(statvfs(w.exe.c_str(), &fs), 0);
        const size_t room = size_t(fs.f_bavail) * fs.f_bsize;
        const client_image base = make_image(r1.name);
        ASSERT_LT(base.content.size(), room);
        const client_image filler = make_image(r1.name, room - base.content.size());
        {
            scripted_http_server server;
            ASSERT_TRUE(server.running());
            server.answer(list_path, gzip_text(manifest_line(filler)));
            server.answer(remote + filler.name, filler.content);
            process_result run = w.run_launcher();
            EXPECT_FALSE(run.timed_out) << trial;
            EXPECT_EQ(run.signal, 0) << trial << "\n" << run.output;
            EXPECT_EQ(run.exit_code, 1) << trial << "\n" << run.output;
            EXPECT_TRUE(
                contains(run.output, "Error - unable to save manifest file.  Bailing out.\n"))
                << trial << "\n"
                << run.output;
        }
        EXPECT_EQ(read_file(w.manifest), manifest_before) << trial;
        EXPECT_EQ(read_file(w.exe + "/" + r2.name), r2.content) << trial;
        umount2(w.exe.c_str(), MNT_DETACH);
    }
}

// A lock file that cannot be opened is not another launcher at work: the update is skipped
// with a line saying so, and the installed image starts.
TEST(HostileNeighbours, UnopenableLockBootsTheInstalledImage) {
    e2e_world w;
    w.install({r2});
    const std::string manifest_before = read_file(w.manifest);
    {
        read_only_mount read_only(w.exe);
        ASSERT_TRUE(read_only.ok());
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        server.answer(list_path, gzip_text(manifest_line(r1)));
        server.answer(remote + r1.name, r1.content);
        process_result run = w.run_launcher();
        EXPECT_FALSE(run.timed_out);
        EXPECT_TRUE(contains(run.output, "Unable to open the updater lock file '" + w.exe +
                                             "/lock.tmp' - skipping the update, starting the "
                                             "installed game.\n"))
            << run.output;
        EXPECT_FALSE(contains(run.output, "another version of the launcher")) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r2.name))) << run.output;
        EXPECT_EQ(server.requests(), std::vector<std::string>{}) << run.output;
    }
    EXPECT_EQ(read_file(w.manifest), manifest_before);
    EXPECT_FALSE(file_exists(w.exe + "/" + r1.name));
}

} // namespace
