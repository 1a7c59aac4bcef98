// The real launcher with pipes planted where it reads its own files, names in its manifest
// that it would refuse from a server, and server lists with negative sizes or long blank
// lines: it never hangs, fetches nothing it cannot bound, and starts a whole image.
#include "tests/e2e/e2e_support.h"
#include "tests/support/lock_prober.h"
#include "tests/support/scripted_http_server.h"
#include "tools/publish_signing.h"
#include "util/monotonic_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const client_image r1 = make_image("korvix_v1.02", 4096);
const client_image r2 = make_image("korvix_v1.01", 4096);
const std::string first_key = DUSKMERE_TEST_KEYS_DIR "/first.pem";
const std::string signature_path = list_path + ".sig";
const std::string not_regular = "' is not a regular file, refused.\n";
const std::string fetch_failed = "Error fetching update file "
                                 "'manifest_linux32_executables.txt.gz' from remote server, "
                                 "aborting update.\n";
// A run that hangs is cut off here; a sound one takes a few seconds even on a busy machine.
constexpr int run_limit_ms = 45000;

// Every entry below root, except the launcher's own folder, with its size, mode and time.
std::string tree_listing(const std::string &root, const std::string &launcher_folder) {
    return run_process({"/usr/bin/find", root, "-path", launcher_folder, "-prune", "-o", "-printf",
                        "%p %y %s %m %T@\n"})
        .output;
}

bool is_pipe(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Runs the launcher once as the world stands and checks what every run here must show: it
// ended in time with status 0 after starting booted (whole on disk), wrote nothing outside
// the launcher's folder, and left the updater lock free. log: may be null; receives what the
// run wrote to the debug log.
process_result sound_run(e2e_world &w, const client_image &booted, const std::string &what,
                         std::string *log = nullptr) {
    const std::string outside_before = tree_listing(w.dir.path(), w.config);
    file_tail debug(debug_log_path);
    debug.fresh();
    const int64_t start = monotonic_ms();
    process_result run = w.run_launcher({}, run_limit_ms);
    const int64_t elapsed = monotonic_ms() - start;
    EXPECT_FALSE(run.timed_out) << what << "\n" << run.output;
    EXPECT_LT(elapsed, run_limit_ms) << what;
    EXPECT_EQ(run.exit_code, 0) << what << "\n" << run.output;
    EXPECT_TRUE(contains(run.output, started_line(booted.name))) << what << "\n" << run.output;
    EXPECT_TRUE(read_file(w.exe + "/" + booted.name) == booted.content)
        << what << ": " << booted.name << " is not whole";
    EXPECT_EQ(tree_listing(w.dir.path(), w.config), outside_before) << what;
    lock_prober other(w.exe + "/lock.tmp");
    EXPECT_EQ(other.try_lock(), 'y') << what;
    if (log != nullptr)
        *log = debug.fresh();
    return run;
}

// A pipe at a file the launcher reads would hold it forever (and with it the updater lock).
// Each is refused with a line, and the run goes on as for an unreadable file.
TEST(HostileFiles, PipesAtTheFilesTheLauncherReadsAreRefused) {
    struct row {
        const char *what;
        bool with_keys;
        bool patch; // r1 is published with a patch from r2, which is installed
        std::function<std::string(const e2e_world &)> pipe_path;
        std::vector<std::string> console; // lines the run prints, in any order
        const client_image *booted;
        std::string problems; // listed_but_not_whole afterwards
    };
    const row rows[] = {
        {"local manifest",
         false,
         false,
         [](const e2e_world &w) { return w.manifest; },
         {"Unable to load local manifest file '", "', creating new.\n"},
         &r1,
         ""},
        {"accepted serial",
         true,
         false,
         [](const e2e_world &w) { return w.exe + "/update_serial.txt"; },
         {"Unable to read the accepted update serial from '", "', aborting update.\n"},
         &r2,
         ""},
        {"installed file a patch applies to",
         false,
         true,
         [](const e2e_world &w) { return w.exe + "/" + r2.name; },
         {"Unable to patch file 'korvix_v1.02' - the installed file cannot be read, downloading "
          "the whole file.\n"},
         &r1,
         r2.name + ": 0 bytes, listed " + std::to_string(r2.content.size()) + "\n"},
        {"configuration file",
         false,
         false,
         [](const e2e_world &w) { return w.config + "/launcher.cfg"; },
         {},
         &r1,
         ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        e2e_world w;
        if (r.with_keys)
            w.launcher = DUSKMERE_SIGNED_LAUNCHER;
        const std::vector<std::string> keys =
            r.with_keys ? std::vector<std::string>{"--key", first_key} : std::vector<std::string>{};
        if (r.patch) {
            ASSERT_TRUE(w.publish({r2}, keys));
            std::vector<std::string> again = keys;
            again.insert(again.end(), {"--previous", w.www});
            ASSERT_TRUE(w.publish({r1}, again));
        } else {
            ASSERT_TRUE(w.publish({r1}, keys));
        }
        w.install({r2});
        const std::string pipe = r.pipe_path(w);
        unlink(pipe.c_str());
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());

        std::string log;
        const process_result run = sound_run(w, *r.booted, r.what, &log);
        for (const std::string &line : r.console)
            EXPECT_TRUE(contains(run.output, line)) << line << "\n" << run.output;
        // The installed file is opened below its folder, so it goes by its listed name.
        const std::string named = r.patch ? r2.name : pipe;
        EXPECT_TRUE(contains(log, "Warning in open_regular_file(), '" + named + not_regular))
            << named << "\n"
            << log;
        // A launcher that hung left the pipe in its place; it is not read here either.
        if (is_pipe(w.manifest)) {
            ADD_FAILURE() << "the local manifest is still a pipe";
            continue;
        }
        EXPECT_EQ(w.listed_but_not_whole(), r.problems);
        // The accepted serial was neither read nor replaced: the refused run accepted nothing.
        if (r.with_keys) {
            EXPECT_TRUE(is_pipe(pipe));
        }
    }
}

// A pipe at a name the launcher (or the stand-in client) writes would hold it forever, before
// its window or during the update. Each is refused with a line without a wait, and the run
// goes on as for a file it cannot write: a configuration folder that fails its write probe
// is passed over for the next candidate, an executables folder that fails it gets no update,
// an updater lock that cannot be opened skips the update, and the crash-detection file is
// neither read, written nor emptied.
TEST(HostileFiles, PipesAtTheFilesTheLauncherWritesAreRefused) {
    struct row {
        const char *what;
        std::function<std::string(const e2e_world &)> pipe_path;
        const client_image *booted;
        std::vector<std::string> console; // lines the run prints, in any order
    };
    const row rows[] = {
        {"write probe in the configuration folder",
         [](const e2e_world &w) { return w.config + "/xx-rw-test.qqq"; },
         &r1, // into the next candidate, ./.Duskmere, where nothing was installed
         {}},
        {"write probe in the executables folder",
         [](const e2e_world &w) { return w.exe + "/xx-rw-test.qqq"; },
         &r2,
         {}},
        {"updater lock file",
         [](const e2e_world &w) { return w.exe + "/lock.tmp"; },
         &r2,
         {"Unable to open the updater lock file '", "' - skipping the update, starting the "
                                                    "installed game.\n"}},
        {"crash-detection file",
         [](const e2e_world &w) { return w.config + "/bootname.txt"; },
         &r1,
         {"Could not empty '"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        e2e_world w;
        ASSERT_TRUE(w.publish({r1}));
        w.install({r2});
        const std::string pipe = r.pipe_path(w);
        ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
        nginx_server server(w.www);
        ASSERT_TRUE(server.running());
        const std::string cwd = w.dir / "cwd";
        ASSERT_EQ(mkdir(cwd.c_str(), 0700), 0);
        working_directory in(cwd);
        ASSERT_TRUE(in.ok());

        file_tail debug(debug_log_path);
        debug.fresh();
        const process_result run = w.run_launcher({}, run_limit_ms);
        EXPECT_FALSE(run.timed_out) << run.output;
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(contains(run.output, started_line(r.booted->name))) << run.output;
        for (const std::string &line : r.console)
            EXPECT_TRUE(contains(run.output, line)) << line << "\n" << run.output;
        const std::string log = debug.fresh();
        EXPECT_TRUE(contains(log, "Warning in open_regular_for_writing(), '" + pipe + not_regular))
            << log;
        EXPECT_TRUE(is_pipe(pipe));
    }
}

// A name in the local manifest passes the rule a name from the server passes: one that
// leads out of the executables folder is never started, and the next save leaves it out.
TEST(HostileFiles, ManifestNamesTheUpdaterWouldRefuseAreDropped) {
    e2e_world w;
    ASSERT_TRUE(w.publish({r1, r2}));
    w.install({r2});
    // A program one folder above the executables, where "sub/../../victim" leads.
    const client_image victim{"sub/../../victim", make_image("victim").content};
    ASSERT_EQ(mkdir((w.exe + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(w.config + "/victim", victim.content));
    ASSERT_EQ(chmod((w.config + "/victim").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(w.manifest, read_file(w.manifest) + manifest_line(victim)));
    nginx_server server(w.www);
    ASSERT_TRUE(server.running());

    const process_result run = sound_run(w, r1, "hostile local name");
    const std::string dropped =
        "Dropping 'sub/../../victim' from the local manifest - unsafe file name.\n";
    EXPECT_TRUE(contains(run.output, dropped)) << run.output;
    EXPECT_FALSE(contains(run.output, "started as 'sub/../../victim'")) << run.output;
    EXPECT_EQ(read_file(w.manifest), manifest_header + manifest_line(r1) + manifest_line(r2));
    EXPECT_EQ(w.listed_but_not_whole(), "");
    EXPECT_EQ(read_file(w.config + "/victim"), victim.content);
}

// A negative size once stood for "no bound" on the download: an endless body could fill the
// disk. The list is refused with a line, nothing but the list is fetched, and the installed
// image starts, with and without update keys.
TEST(HostileFiles, NegativeListedSizesRefuseTheList) {
    const std::string negative = sha256_hex(r1.content) + " -1 " + r1.name + "\n";
    for (bool with_keys : {false, true}) {
        SCOPED_TRACE(with_keys ? "with keys" : "without keys");
        e2e_world w;
        if (with_keys)
            w.launcher = DUSKMERE_SIGNED_LAUNCHER;
        w.install({r2});
        const std::string serial = w.exe + "/update_serial.txt";
        ASSERT_TRUE(write_file(serial, "1\n"));
        const std::string manifest_before = read_file(w.manifest);
        scripted_http_server server;
        ASSERT_TRUE(server.running());
        const std::string list = gzip_text("# serial 2\n" + negative + manifest_line(r2));
        server.answer(list_path, list);
        if (with_keys) {
            const std::string list_file = w.dir / "list.gz", sig_file = w.dir / "list.gz.sig";
            std::string error;
            ASSERT_TRUE(write_file(list_file, list));
            ASSERT_TRUE(sign_file(first_key, list_file, sig_file, &error)) << error;
            server.answer(signature_path, read_file(sig_file));
        }
        // Far more than the listed image, and without a length: only a bound stops it.
        server.answer(remote + r1.name, std::string(size_t(64) << 20, 'x'),
                      delivery::without_length);

        const process_result run = sound_run(w, r2, "negative size");
        EXPECT_TRUE(contains(run.output, "The server's update list gives file 'korvix_v1.02' "
                                         "a negative size, refused.\n" +
                                             fetch_failed))
            << run.output;
        std::vector<std::string> asked{list_path};
        if (with_keys)
            asked.push_back(signature_path);
        EXPECT_EQ(server.requests(), asked);
        EXPECT_EQ(read_file(w.manifest), manifest_before);
        EXPECT_EQ(w.listed_but_not_whole(), "");
        EXPECT_EQ(read_file(serial), "1\n");
        EXPECT_LE(file_size(w.exe + "/download.tmp"), 0);
    }
}

// A line of blanks too long to hold is still a blank line: the list around it is used.
TEST(HostileFiles, LongBlankLinesInTheListAreBlankLines) {
    e2e_world w;
    w.install({r2});
    scripted_http_server server;
    ASSERT_TRUE(server.running());
    server.answer(list_path,
                  gzip_text(std::string(6000, ' ') + "\n" + manifest_line(r1) + manifest_line(r2)));
    server.answer(remote + r1.name, r1.content);

    const process_result run = sound_run(w, r1, "long blank line");
    EXPECT_FALSE(contains(run.output, fetch_failed)) << run.output;
    EXPECT_EQ(server.requests(), (std::vector<std::string>{list_path, remote + r1.name}));
    EXPECT_EQ(read_file(w.manifest), manifest_header + manifest_line(r1) + manifest_line(r2));
    EXPECT_EQ(w.listed_but_not_whole(), "");
}

} // namespace
